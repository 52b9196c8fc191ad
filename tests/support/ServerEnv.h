// What a server fixture of tests/support/servers tells its tests: the KEY=value lines of the
// server.env file in its state folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace kvxtest {

// KEY=value lines of a server fixture's server.env, its state folder named by the environment
// variable; fails the test (not fatally) when the fixture did not run.
inline std::map<std::string, std::string> serverEnv(const std::string& variable) {
    std::map<std::string, std::string> env;
    const char* dir = std::getenv(variable.c_str());
    if (!dir) {
        ADD_FAILURE() << variable << " is not set: run these tests through ctest, which starts the servers";
        return env;
    }
    std::ifstream in(std::string(dir) + "/server.env");
    if (!in) ADD_FAILURE() << "no server.env in " << dir << ": the server fixture did not start";
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

}  // namespace kvxtest
