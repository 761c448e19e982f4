// What fixtures/intruder.c found on a private server: whether a client
// without its cookie got in.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

namespace harness
{

inline const std::string kIntruder = TRI_INTRUDER_PATH;

// Its lines "what result", by what.
inline std::map<std::string, std::string> intruder_report(const std::string &text)
{
    std::map<std::string, std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto space = line.find(' ');
        found[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return found;
}

// Every client without the cookie refused by the server itself, the cookie
// out of another user's reach, and the right client admitted.
inline ::testing::AssertionResult kept_out(const std::map<std::string, std::string> &report,
                                           const std::string &text)
{
    auto has = [&](const char *what) {
        auto it = report.find(what);
        return it == report.end() ? std::string("(missing)") : it->second;
    };
    // Another user can be tried only by root; as this one it must fail all the same.
    const bool root = geteuid() == 0;
    std::map<std::string, std::string> want{
        {"cookies", "1"},
        {"file-mode", "600"},
        {"dir-mode", "700"},
        {"this-user-without-cookie", "refused: "},
        {"this-user-wrong-cookie", "refused: "},
        {"nobody-without-cookie", root ? "refused: " : "skipped"},
        {"nobody-reads-xauthority", root ? "Permission denied" : "skipped"},
        {"with-cookie", "admitted"}};
    std::string wrong;
    for (const auto &[what, start] : want) {
        if (has(what.c_str()).rfind(start, 0) != 0) {
            wrong += what + " is \"" + has(what.c_str()) + "\", not \"" + start + "...\"\n";
        }
    }
    if (has("cookie").size() != 32) {
        wrong += "the cookie is not 16 bytes: " + has("cookie") + "\n";
    }
    if (wrong.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << wrong << "all it found:\n" << text;
}

} // namespace harness
