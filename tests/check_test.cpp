// tri-param-check, run as a user runs it: its verdicts, causes, pictures,
// report and exit statuses, on the real program and on faulty renderers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trix/image.hpp"
#include "trix/process.hpp"
#include "trix/xserver.hpp"
#include "trix/xwindow.hpp"

#include <cstdio>
#include <fstream>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace
{

const std::string kCheck = TRI_CHECK_PATH;
const std::string kFault = TRI_FAULT_LIB;
const std::string kArtifacts = TRI_ARTIFACT_DIR;

struct Ran {
    trix::Exit exit;
    std::string out, err;
};

Ran check(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {})
{
    trix::Process p(kCheck, args, env);
    auto e = p.wait(180s);
    if (!e) {
        ADD_FAILURE() << "tri-param-check did not end";
        return {};
    }
    return {*e, p.out(), p.err()};
}

json check_json(std::vector<std::string> args, int status)
{
    args.push_back("--json");
    auto r = check(args);
    EXPECT_TRUE(r.exit.is_status(status)) << r.exit.describe() << "\n" << r.out << r.err;
    try {
        return json::parse(r.out);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
        return json::object();
    }
}

std::vector<std::string> with_fault(const std::string &mode, std::vector<std::string> args = {})
{
    args.insert(args.end(), {"--env", "LD_PRELOAD=" + kFault, "--env", "TRI_FAULT=" + mode});
    return args;
}

std::string artifact(const std::string &name)
{
    std::string path = kArtifacts + "/check." + name + ".png";
    std::remove(path.c_str());
    return path;
}

struct Good {
    const char *driver;
    const char *size; // "" for none
    friend void PrintTo(const Good &g, std::ostream *os) { *os << g.driver << " " << g.size; }
};

class Passes : public ::testing::TestWithParam<Good>
{
};

TEST_P(Passes, TheRealProgram)
{
    const auto &g = GetParam();
    std::vector<std::string> args{"--env", std::string("GALLIUM_DRIVER=") + g.driver};
    if (*g.size) {
        args.insert(args.end(), {"--size", g.size});
    }
    auto j = check_json(args, 0);
    ASSERT_EQ(j.value("verdict", ""), "pass") << j.dump(2);
    const auto &run = j["runs"][0];
    EXPECT_NE(run["diagnostics"]["renderer"].get<std::string>().find(g.driver), std::string::npos);
    EXPECT_EQ(run["diagnostics"]["gl_error"], "0x0");
    EXPECT_EQ(run["exit"]["status"], 1);
    EXPECT_GT(run["first_right_frame_ms"].get<double>(), 0);
    EXPECT_GT(run["peak_rss_kib"].get<long>(), 0);
    const auto &stages = run["stages"];
    ASSERT_EQ(stages.size(), *g.size ? 2u : 1u);
    EXPECT_EQ(stages[0]["width"], 250);
    if (*g.size) {
        std::string want = std::to_string(stages[1]["width"].get<int>()) + "x" +
                           std::to_string(stages[1]["height"].get<int>());
        EXPECT_EQ(want, g.size);
        EXPECT_TRUE(stages[1]["right"].get<bool>());
    }
    for (const auto &region : stages.back()["regions"]) {
        EXPECT_EQ(region["wrong"], 0) << region.dump();
        EXPECT_GT(region["total"].get<long>(), 0) << region.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Rasterisers, Passes,
                         ::testing::Values(Good{"llvmpipe", ""}, Good{"softpipe", "400x200"},
                                           Good{"llvmpipe", "180x320"}));

struct Bad {
    const char *fault;
    const char *cause;
    bool image; // the cause is in the image, so pictures are saved
    friend void PrintTo(const Bad &b, std::ostream *os) { *os << b.fault; }
};

class Fails : public ::testing::TestWithParam<Bad>
{
};

TEST_P(Fails, NamingTheCause)
{
    const auto &b = GetParam();
    auto png = artifact(b.fault);
    // A resize asks for a second frame, which some faults need to show.
    auto j =
        check_json(with_fault(b.fault, {"--png", png, "--timeout", "5", "--size", "300x300"}), 1);
    ASSERT_EQ(j.value("verdict", ""), "fail") << j.dump(2);
    auto cause = j["runs"][0]["cause"].get<std::string>();
    EXPECT_NE(cause.find(b.cause), std::string::npos) << cause;
    if (b.image) {
        auto shot = trix::read_png(png);
        EXPECT_EQ(shot.width, 250);
        auto marks = trix::read_png(j["runs"][0]["wrong_png"].get<std::string>());
        long magenta = 0;
        for (auto p : marks.pixels) {
            magenta += marks.format.rgb8(p) == trix::Rgb8{255, 0, 255};
        }
        EXPECT_GT(magenta, 1000) << "the wrong pixels are not marked";
    }
}

INSTANTIATE_TEST_SUITE_P(
    FaultyRenderers, Fails,
    ::testing::Values(Bad{"ignore-second-param",
                          "did not apply the parameter change between the two triangles", true},
                      Bad{"no-enable", "the fragment program was not in effect", true},
                      Bad{"draw-nothing", "only the background shows: nothing was drawn", true},
                      Bad{"broken-load", "the fragment program failed to load (glGetError = 0x502",
                          true},
                      Bad{"crash", "crashed: killed by signal 11", false},
                      Bad{"hang", "hung: no right frame within 5 s", false},
                      Bad{"exit-early", "exited unexpectedly with exit status 0", false},
                      Bad{"chatty",
                          "printed something unexpected on standard output after its first frame: "
                          "\"driver: frame done",
                          false}),
    [](const auto &info) {
        std::string n = info.param.fault;
        n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
        return n;
    });

// A person's desktop: an existing display, where another "First Tri" (here
// a faulty one) may already be open. The judge must judge its own window.
TEST(Check, OnAnExistingDisplayBesideAnotherFirstTri)
{
    trix::Xvfb server;
    trix::XConnection x(server.display());
    trix::Process other(TRI_PARAM_PATH, {},
                        {{"DISPLAY", server.display()},
                         {"LD_PRELOAD", kFault},
                         {"TRI_FAULT", "ignore-second-param"}});
    ASSERT_TRUE(x.wait_for_window("First Tri", other.pid(), trix::Clock::now() + 60s,
                                  [&] { return other.running(); }));
    auto j = check_json({"--display", server.display()}, 0);
    EXPECT_EQ(j.value("verdict", ""), "pass") << j.dump(2);
    EXPECT_EQ(j["runs"][0]["display"], server.display());
    EXPECT_EQ(j["runs"][0]["private_server"], false);
    EXPECT_TRUE(other.running()) << "the other program was ended";
}

TEST(Check, SkipsWhereTheExtensionIsMissing)
{
    auto r = check(with_fault("hide-extension"));
    EXPECT_TRUE(r.exit.is_status(77)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("SKIP: the OpenGL implementation lacks GL_ARB_fragment_program"),
              std::string::npos)
        << r.out;
}

TEST(Check, ReportsForAPerson)
{
    auto r = check({"--repeat", "3", "--size", "300x200"});
    ASSERT_TRUE(r.exit.is_status(0)) << r.exit.describe() << "\n" << r.out << r.err;
    for (const char *want :
         {"GL_RENDERER = ", "glGetError = 0x0", "first frame: window 250x250, 8 bits per channel",
          "tolerance ±0.0078", "lower triangle  expected (0.25, 1.00, 0.25)",
          "resized to 300x200: window 300x200", "right frame after", "program ended: exit status 1",
          "verdict: PASS", "run 3 of 3: pass", "first right frame over 3 runs: min "}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << "missing \"" << want << "\" in\n"
                                                       << r.out;
    }
}

struct Usage {
    std::vector<std::string> args;
    const char *names; // what the one-line message must name
    friend void PrintTo(const Usage &u, std::ostream *os) { *os << u.names; }
};

class CannotRun : public ::testing::TestWithParam<Usage>
{
};

TEST_P(CannotRun, ExitsWith2AndOneLine)
{
    auto r = check(GetParam().args, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_TRUE(r.exit.is_status(2)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().names), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CannotRun,
    ::testing::Values(Usage{{"--repeat", "0"}, "--repeat"}, Usage{{"--size", "10"}, "--size"},
                      Usage{{"--size", "0x5"}, "--size"}, Usage{{"--env", "NOEQUALS"}, "--env"},
                      Usage{{"--timeout", "-1"}, "--timeout"}, Usage{{"--bogus"}, "--bogus"},
                      Usage{{"--program", "/nonexistent/tri-param"}, "--program"},
                      Usage{{"--display", ":65000"}, "cannot open X display :65000"}));

TEST(Check, NoXvfbToBeHad)
{
    auto r = check({}, {{"PATH", "/nonexistent"}});
    EXPECT_TRUE(r.exit.is_status(2)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("cannot run Xvfb"), std::string::npos) << r.err;
}

} // namespace
