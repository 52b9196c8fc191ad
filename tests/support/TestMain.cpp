#include <gtest/gtest.h>

#include "platform/Log.h"

// Library log lines go to standard error in tests, so a failure shows what was logged.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    KVX_SetLogSink([](const std::string& line) { fprintf(stderr, "[log] %s\n", line.c_str()); });
    return RUN_ALL_TESTS();
}
