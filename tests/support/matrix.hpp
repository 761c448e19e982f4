// What the tests of a matrix read of its outputs: its run without GitLab's
// shard variables, results.json, the verdicts one machine and a merge must
// agree on, the JUnit file as junitparser reads it and the report as a
// browser shows it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/chromium.hpp"
#include "trix/process.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness
{

namespace matrix_detail
{
namespace fs = std::filesystem;
using json = nlohmann::json;

struct Ran {
    std::optional<trix::Exit> exit;
    std::string out, err;
};

// Without GitLab's variables, whatever this suite runs under, unless given.
inline Ran run(const std::string &path, const std::vector<std::string> &args,
               std::map<std::string, std::string> env = {})
{
    env.emplace("CI_NODE_TOTAL", "");
    env.emplace("CI_NODE_INDEX", "");
    trix::Process p(path, args, env, 64 << 20);
    auto exit = p.wait(std::chrono::minutes(5));
    return {exit, p.out(), p.err()};
}

inline json read_json(const fs::path &p)
{
    std::ifstream in(p);
    return json::parse(in);
}

// What one machine and the merge must agree on, case by case: the verdict,
// whether it fails the run, the note, the cause; the order of the cases.
inline json verdicts(const json &results)
{
    json out = json::array();
    for (const auto &c : results["cases"]) {
        out.push_back({c["name"], c["verdict"], c["fails"], c["note"],
                       c["run"].value("cause_id", ""), c["run"].value("cause", "")});
    }
    return out;
}

// The JUnit file as junitparser reads it, less the times.
inline json junit(const fs::path &file)
{
    trix::Process reader(TRI_PYTHON3,
                         {TRI_SOURCE_ROOT "/tests/readers/read_junit.py", file.string()});
    auto exit = reader.wait(std::chrono::minutes(1));
    EXPECT_TRUE(exit && exit->is_status(0)) << reader.err();
    json read = json::parse(reader.out());
    for (auto &suite : read) {
        for (auto &c : suite["cases"]) {
            c.erase("time");
            c.erase("system_out");
        }
    }
    return read;
}

// The report as a browser shows it: each row's name, how it ran, verdict
// and cause, in order, with every picture loaded; and the facts of its head.
struct Page {
    json rows, facts;
};

inline Page page_of(const json &page)
{
    EXPECT_FALSE(page.contains("error")) << page.dump(2);
    Page out{json::array(), json::object()};
    for (const auto &row : page["rows"]) {
        for (const auto &im : row["images"]) {
            EXPECT_TRUE(im["complete"].get<bool>()) << row["name"] << " " << im.dump();
            EXPECT_GT(im["natural"][0].get<int>(), 0) << row["name"] << " " << im.dump();
        }
        out.rows.push_back(
            {row["name"], row["how"], row["status"], row["cause"], row["images"].size()});
    }
    for (const auto &f : page["facts"]) {
        out.facts[f[0].get<std::string>()] = f[1];
    }
    return out;
}

// Two reports, loaded in one start of the browser.
inline std::pair<Page, Page> pages(Chromium &chromium, const fs::path &a, const fs::path &b)
{
    const auto both = chromium.inspect_all({a, b});
    return {page_of(both[0]), page_of(both[1])};
}

} // namespace matrix_detail

using matrix_detail::junit;
using matrix_detail::Page;
using matrix_detail::pages;
using matrix_detail::Ran;
using matrix_detail::read_json;
using matrix_detail::run;
using matrix_detail::verdicts;

} // namespace harness
