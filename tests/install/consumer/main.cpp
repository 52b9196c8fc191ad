// Uses the installed headers and library; prints one line and exits 0 when it reads right.
#include <SelvarKit.h>

#include <cstdio>

int main() {
    KVX_Dictionary info{{"name", KVX_Value("disk")}, {"quota", KVX_Value(5)}};
    info.setObject(KVX_Value(true), "online");
    std::string line = KVX_format("%@ has %d keys, quota %@", "info", info.count(), info.objectForKey("quota"));
    std::puts(line.c_str());
    return line == "info has 3 keys, quota 5" ? 0 : 1;
}
