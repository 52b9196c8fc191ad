// A private /proc and /sys for the system-facts tests: a temporary directory holding
// proc/net/route and sys/class/net/IF/{type,address,ifindex,device}, plus a fixed environment
// and login name, handed to the code as a KVX_SystemFactsSource.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/SystemFacts.h"

namespace kvxtest {

// Builds a throwaway directory laid out like the kernel's network files and hands out a source
// whose root paths point into it. The tree starts with empty directories; interfaces and a route
// table are written into it afterwards, and source() passes on paths rather than contents, so
// files added later are still found through a source made earlier. The directory goes away with
// the tree, so those paths are good only while the tree lives, while the source's callbacks own
// copies of what they return.
struct FakeInterface {
    std::string name;
    int type = 1;  // 1 Ethernet, 772 loopback, 65534 none (tunnels)
    // Empty means that no address file is written, which is not the same as a file with an empty
    // line.
    std::string address;
    bool device = false;  // backed by hardware
    int ifindex = 0;      // 0: no ifindex file
};

class FakeSystemTree {
public:
    FakeSystemTree() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvarkit-facts-XXXXXX";
        // mkdtemp replaces the six X's inside pattern itself, so pattern holds the real name
        // afterwards. A failure marks the test as failed but does not stop the constructor.
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        std::filesystem::create_directories(root_ / "proc/net");
        std::filesystem::create_directories(root_ / "sys/class/net");
    }
    ~FakeSystemTree() {
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would share the directory, and whichever object died first would delete it under the
    // other.
    FakeSystemTree(const FakeSystemTree&) = delete;
    FakeSystemTree& operator=(const FakeSystemTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    void addInterface(const FakeInterface& i) {
        auto dir = root_ / "sys/class/net" / i.name;
        std::filesystem::create_directories(dir);
        write(dir / "type", std::to_string(i.type) + "\n");
        if (!i.address.empty()) write(dir / "address", i.address + "\n");
        if (i.ifindex) write(dir / "ifindex", std::to_string(i.ifindex) + "\n");
        if (i.device) std::filesystem::create_directories(dir / "device");
    }
    // Rows of "IFACE DESTINATION FLAGS METRIC MASK"; the header and the other columns are added.
    void setRoutes(const std::vector<std::string>& rows) {
        std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
        for (const auto& row : rows) {
            std::istringstream in(row);
            std::string iface, destination, flags, metric, mask;
            in >> iface >> destination >> flags >> metric >> mask;
            text += iface + "\t" + destination + "\t0102A8C0\t" + flags + "\t0\t0\t" + metric + "\t" + mask +
                    "\t0\t0\t0\n";
        }
        // Each call replaces the whole table. Until the first call there is no route file at all,
        // while an empty list of rows leaves one with just the header.
        write(root_ / "proc/net/route", text);
    }
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    KVX_SystemFactsSource source(std::optional<std::string> login = "member",
                                 std::map<std::string, std::string> environment = {}) const {
        KVX_SystemFactsSource s;
        s.procRoot = (root_ / "proc").string();
        s.sysRoot = (root_ / "sys").string();
        // The map is captured by value, so the callback outlives the caller's map. A variable set
        // to an empty string is returned as such; nullopt means it is not set.
        s.environment = [environment](const char* name) -> std::optional<std::string> {
            auto it = environment.find(name);
            if (it == environment.end()) return std::nullopt;
            return it->second;
        };
        s.loginName = [login] { return login; };
        return s;
    }

private:
    std::filesystem::path root_;
};

// A source whose only content is the environment (for the proxy settings).
inline KVX_SystemFactsSource environmentOnly(std::map<std::string, std::string> environment) {
    KVX_SystemFactsSource s;
    // Both roots name a directory that is not expected to exist, so no interface or route files
    // turn up beneath them.
    s.procRoot = s.sysRoot = "/nonexistent-selvarkit-root";
    s.environment = [environment](const char* name) -> std::optional<std::string> {
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    };
    s.loginName = [] { return std::optional<std::string>(); };
    return s;
}

}  // namespace kvxtest
