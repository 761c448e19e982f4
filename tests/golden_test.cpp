// The judge's and the matrix's outputs for a few runs whose outcome does not
// depend on timing, against outputs recorded once: the JSON, the piglit
// lines (read as piglit reads them), the JUnit (read by junitparser) and the
// text, with what changes from run to run (times, display numbers, paths,
// memory, the LLVM version) normalised. A change to how a result is modelled
// or written must not change what a reader of it sees.
//
// TRI_GOLDEN_UPDATE=1 rewrites the recorded outputs (tests/golden/) instead.
#include <nlohmann/json.hpp>

#include "support/harness.hpp"

#include "trix/process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

const std::string kCheck = TRI_CHECK_PATH;
const std::string kMatrix = TRI_MATRIX_PATH;
const std::string kGolden = TRI_SOURCE_ROOT "/tests/golden";
const std::string kReaders = TRI_SOURCE_ROOT "/tests/readers";

struct Ran {
    trix::Exit exit;
    std::string out, err;
};

Ran run(const std::string &path, const std::vector<std::string> &args,
        const std::map<std::string, std::string> &env = {})
{
    trix::Process p(path, args, env, 64u << 20);
    auto e = p.wait(180s);
    if (!e) {
        ADD_FAILURE() << path << " did not end";
        return {};
    }
    return {*e, p.out(), p.err()};
}

json python(const std::string &script, const std::string &file)
{
    auto r = run(TRI_PYTHON3, {kReaders + "/" + script, file});
    EXPECT_TRUE(r.exit.is_status(0)) << script << ": " << r.err;
    try {
        return json::parse(r.out);
    } catch (const std::exception &e) {
        ADD_FAILURE() << script << " printed no JSON: " << e.what() << "\n" << r.out;
        return json();
    }
}

// A fresh folder for one case's files.
std::string folder(const std::string &name)
{
    std::string dir = std::string(TRI_ARTIFACT_DIR) + "/golden." + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The fault library as the suite preloads it, without the caller's own
// LD_LIBRARY_PATH, which the JSON would quote.
std::map<std::string, std::string> fault(const std::string &mode)
{
    return {{"LD_PRELOAD", TRI_FAULT_LIB_NAME},
            {"LD_LIBRARY_PATH", TRI_TEST_LIB_DIR},
            {"TRI_FAULT", mode}};
}

std::vector<std::string> env_args(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (const auto &[name, value] : env) {
        out.insert(out.end(), {"--env", name + "=" + value});
    }
    return out;
}

// What varies between runs of the same case, in any text.
std::string normal_text(std::string s, const std::string &dir)
{
    auto replace_all = [&](const std::string &from, const std::string &to) {
        for (size_t i = 0; !from.empty() && (i = s.find(from, i)) != std::string::npos;
             i += to.size()) {
            s.replace(i, from.size(), to);
        }
    };
    // Longest first: the folder and the build tree lie inside the checkout.
    replace_all(dir, "<dir>");
    // As a word of a command or of a cases file too: quoted where the
    // checkout's path holds a blank.
    replace_all(trix::shell_quote(TRI_TEST_LIB_DIR), "<tests>");
    replace_all(TRI_TEST_LIB_DIR, "<tests>");
    replace_all(fs::path(TRI_PARAM_PATH).parent_path().string(), "<progs>");
    replace_all(fs::path(kCheck).parent_path().string(), "<tools>");
    static const std::vector<std::pair<std::regex, std::string>> patterns{
        {std::regex(R"(LLVM [0-9.]+, [0-9]+ bits)"), "LLVM <version>"},
        // The OpenGL implementation's, as its driver file holds it.
        {std::regex(R"(\(version [0-9][^)]*\))"), "(version <version>)"},
        {std::regex(R"((display:?|server|X display) :[0-9]+)"), "$1 :N"},
        {std::regex(R"(-?[0-9]+(\.[0-9]+)? (ms|s)\b)"), "<t> $2"},
        {std::regex(R"(peak memory: [0-9]+ KiB)"), "peak memory: <n> KiB"},
        // As often as the program redrew.
        {std::regex(R"(driver: frame done((\n| / )driver: frame done)*)"),
         "driver: frame done (repeated)"},
    };
    for (const auto &[re, to] : patterns) {
        s = std::regex_replace(s, re, to);
    }
    return s;
}

// Times, sizes in memory and the display, wherever they are; the rest of
// every string as normal_text() has it.
void normalise(json &j, const std::string &dir)
{
    static const std::vector<std::string> kVolatile{
        "wall_ms", "server_start_ms", "held_ms", "exit_ms", "stage_ms", "right_frame_ms",
        "first_right_frame_ms", "peak_rss_kib", "seconds", "min", "median", "max", "time",
        // Fresh runs after a first frame drawn
        // over before the judge looked: a busy
        // machine's doing.
        "unseen_reruns"};
    if (j.is_object()) {
        for (auto &[key, value] : j.items()) {
            if (std::find(kVolatile.begin(), kVolatile.end(), key) != kVolatile.end() &&
                (value.is_number() || value.is_string())) {
                // Whether there was one is behaviour; its value is not.
                value = "<n>";
            } else if ((key == "version" ||
                        (key == "value" && j.value("name", "") == "driver_version")) &&
                       value.is_string()) {
                value = "<version>"; // the OpenGL implementation's
            } else if (key == "display" && value.is_string() && !value.get<std::string>().empty()) {
                value = std::regex_replace(value.get<std::string>(), std::regex(":[0-9]+"), ":N");
            } else {
                normalise(value, dir);
            }
        }
        // Counted in bytes of a text normalised above: kept as a relation.
        for (const char *stream : {"stdout", "stderr"}) {
            const std::string bytes = std::string(stream) + "_bytes";
            if (j.contains(bytes) && j.contains(stream) && j[stream].is_string() &&
                j[bytes].is_number() && !j.value(std::string(stream) + "_truncated", false)) {
                j[bytes] = "size of " + std::string(stream);
            }
        }
    } else if (j.is_array()) {
        for (auto &v : j) {
            normalise(v, dir);
        }
    } else if (j.is_string()) {
        j = normal_text(j.get<std::string>(), dir);
    }
}

// stdout split into the piglit lines and the rest.
std::pair<std::string, std::string> split_piglit(const std::string &out)
{
    std::string piglit, rest;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        (l.rfind("PIGLIT: ", 0) == 0 ? piglit : rest) += l + "\n";
    }
    return {piglit, rest};
}

// Compares with the recorded outputs, or records them.
void compare(const std::string &name, json seen)
{
    const std::string path = kGolden + "/" + name + ".json";
    if (const char *u = getenv("TRI_GOLDEN_UPDATE"); u && *u == '1') {
        fs::create_directories(kGolden);
        std::ofstream(path) << seen.dump(2) << "\n";
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no recorded output " << path << " (TRI_GOLDEN_UPDATE=1 records it)";
    const json want = json::parse(in);
    EXPECT_EQ(seen, want) << "differences (JSON patch from recorded to seen):\n"
                          << json::diff(want, seen).dump(2) << "\nseen:\n"
                          << seen.dump(2);
}

struct Case {
    const char *name;
    const char *fault; // "" for the right program
    std::vector<std::string> args;
    std::map<std::string, std::string> env; // of the judge itself
    const char *expectations = "";          // the lines of an expectations file, if any
    // The program ends by itself, before or after its window was found: the
    // JSON and the text have a stage or none. piglit and JUnit always have one.
    bool ends_in_a_race = false;
    friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

class CheckOutputs : public ::testing::TestWithParam<Case>
{
};

TEST_P(CheckOutputs, AsRecorded)
{
    const auto &c = GetParam();
    const std::string dir = folder(c.name);
    auto args = c.args;
    if (*c.fault) {
        auto e = env_args(fault(c.fault));
        args.insert(args.end(), e.begin(), e.end());
    }
    const std::string junit = dir + "/junit.xml";
    args.insert(args.end(), {"--junit", junit, "--name", c.name});
    if (*c.expectations) {
        std::ofstream(dir + "/expectations.txt") << c.expectations;
        args.insert(args.end(), {"--expectations", dir + "/expectations.txt"});
    }
    for (auto &a : args) {
        a = std::regex_replace(a, std::regex("<dir>"), dir);
    }
    auto env = c.env;
    env.emplace("DISPLAY", ""); // -auto must not find a runner's display
    auto r = run(kCheck, args, env);
    auto [piglit, rest] = split_piglit(r.out);

    json seen;
    seen["exit"] = r.exit.describe();
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
        try {
            seen["json"] = json::parse(rest);
        } catch (const std::exception &e) {
            FAIL() << "not JSON: " << e.what() << "\n" << r.out << r.err;
        }
    } else {
        seen["text"] = harness::lines(rest);
    }
    if (c.ends_in_a_race && seen.contains("json")) {
        for (auto &run : seen["json"]["runs"]) {
            run.erase("stages");
        }
    } else if (c.ends_in_a_race) {
        // And the line on how frames are seen, which comes with a stage.
        auto &text = seen["text"];
        text.erase(std::remove_if(text.begin(), text.end(),
                                  [](const json &l) {
                                      const std::string line = l;
                                      return line == "first frame: no capture" ||
                                             line.rfind("frames:  ", 0) == 0;
                                  }),
                   text.end());
    }
    if (seen.contains("text")) {
        auto &text = seen["text"];
        text.erase(std::remove_if(text.begin(), text.end(),
                                  [](const json &l) {
                                      return l.get<std::string>().rfind(
                                                 "note:    the first frame was drawn over", 0) == 0;
                                  }),
                   text.end());
    }
    seen["stderr"] = harness::lines(r.err);
    if (!piglit.empty()) {
        const std::string lines = dir + "/piglit.out";
        std::ofstream(lines) << piglit;
        seen["piglit"] = python("read_piglit.py", lines);
    }
    seen["junit"] = fs::exists(junit) ? python("read_junit.py", junit) : json(nullptr);
    normalise(seen, dir);
    compare("check." + std::string(c.name), seen);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CheckOutputs,
    ::testing::Values(
        Case{"right", "", {"--size", "300x200", "--json", "-auto", "-fbo"}, {}},
        Case{"right_text", "", {"--size", "180x320", "--png", "<dir>/capture.png"}, {}},
        Case{"right_repeated", "", {"--repeat", "2", "--json"}, {}},
        Case{"wrong", "ignore-second-param", {"--json", "--png", "<dir>/capture.png"}, {}},
        Case{"wrong_text", "draw-nothing", {"--png", "<dir>/capture.png", "-auto", "-fbo"}, {}},
        Case{"expected_failure", "no-enable", {"--json"}, {}, "expected_failure,Fail\n"},
        Case{"unexpected_pass", "", {"--json", "--retry", "1"}, {}, "unexpected_pass,Fail\n"},
        Case{"crash", "crash", {"--json", "-auto", "-fbo"}, {}},
        Case{"crash_text", "crash", {}, {}}, Case{"hang", "hang", {"--json", "--timeout", "1"}, {}},
        Case{"early_exit", "exit-early", {"--json"}, {}},
        Case{"chatty", "chatty", {"--json", "--size", "300x300"}, {}},
        Case{"load_failed", "broken-load", {"--json"}, {}},
        Case{"skip", "hide-extension", {"--json", "-auto", "-fbo"}, {}, "", true},
        Case{"skip_text", "hide-extension", {}, {}, "", true},
        Case{"no_display", "", {"--json", "--display", ":65000"}, {}},
        Case{"no_display_text", "", {"--display", ":65000", "-auto"}, {}},
        Case{"no_xvfb", "", {"--json"}, {{"PATH", "/nonexistent"}}},
        Case{"png_failed", "", {"--json", "--png", "/nonexistent/capture.png"}, {}},
        Case{"preload_failed",
             "",
             // Outside the checkout: LD_PRELOAD is split at blanks.
             {"--json", "--env", "LD_PRELOAD=/nonexistent/libtri_fault.so"},
             {}},
        Case{"preload_failed_text",
             "",
             {"--env", "LD_LIBRARY_PATH=<dir>/nowhere", "--env", "LD_PRELOAD=libtri_fault.so"},
             {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The matrix over a right case, an expected failure and an unexpected pass:
// its results.json, its JUnit and its table.
TEST(MatrixOutputs, AsRecorded)
{
    const std::string dir = folder("matrix");
    const std::string wrong = harness::case_env(fault("ignore-second-param"));
    std::ofstream(dir + "/cases.txt") << "right: llvmpipe 250x250\n"
                                      << "listed_wrong: llvmpipe 300x200\n"
                                      << "wrong: llvmpipe 250x250" << wrong << "\n"
                                      << "expected_wrong: llvmpipe 250x250" << wrong << "\n";
    std::ofstream(dir + "/expectations.txt") << "listed_wrong,Fail\nexpected_wrong,Fail\n";
    // The whole matrix, even where this suite runs as a shard of a CI job.
    auto r = run(kMatrix,
                 {"--cases", dir + "/cases.txt", "--expectations", dir + "/expectations.txt",
                  "--out", dir + "/out", "-j", "1"},
                 {{"CI_NODE_TOTAL", ""}, {"CI_NODE_INDEX", ""}});
    json seen;
    seen["exit"] = r.exit.describe();
    // Columns padded to the renderer's name, whose version is normalised.
    seen["table"] = harness::lines(std::regex_replace(r.out, std::regex(" {2,}"), "  "));
    seen["stderr"] = harness::lines(r.err);
    std::ifstream results(dir + "/out/results.json");
    seen["results"] = results ? json::parse(results) : json(nullptr);
    // When and where it ran, and a fingerprint of cases that name this
    // checkout's paths: which there are is behaviour, their values are not.
    auto &recorded = seen["results"];
    if (recorded.is_object() && recorded.contains("facts")) {
        for (auto &fact : recorded["facts"]) {
            fact["value"] = "<fact>";
        }
    }
    if (recorded.is_object() && recorded.contains("shard")) {
        recorded["shard"]["case_list"] = "<fingerprint>";
    }
    seen["junit"] = python("read_junit.py", dir + "/out/junit.xml");
    normalise(seen, dir);
    compare("matrix", seen);
}

} // namespace
