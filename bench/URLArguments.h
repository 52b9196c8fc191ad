// The URL arguments of the benchmark clients: a URL, or @FILE for the URLs in FILE, one a line.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// Adds arg's URLs to urls; false when the file of an @FILE cannot be read.
inline bool addURLs(std::string_view arg, std::vector<std::string>& urls) {
    if (!arg.starts_with('@')) {
        urls.emplace_back(arg);
        return true;
    }
    std::ifstream in{std::string(arg.substr(1))};
    if (!in) return false;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) urls.push_back(line);
    return true;
}
