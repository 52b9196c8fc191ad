// Multistatus bodies for scripted answers, written as servers write them (prefix "D:").
#pragma once

#include <string>

namespace kvxtest::canned {

inline std::string multistatus(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + inner +
           "</D:multistatus>";
}
// "<D:name/>", or the element around inner.
inline std::string element(const std::string& name, const std::string& inner = "") {
    return inner.empty() ? "<D:" + name + "/>" : "<D:" + name + ">" + inner + "</D:" + name + ">";
}
inline std::string propstat(const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
    return element("propstat", element("prop", props) + element("status", status));
}
inline std::string response(const std::string& href, const std::string& inner) {
    return element("response", element("href", href) + inner);
}

}  // namespace kvxtest::canned
