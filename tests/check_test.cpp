// tri-param-check, run as a user runs it: its verdicts, causes, pictures,
// report and exit statuses, on the real program and on faulty renderers.
#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/intruder.hpp"
#include "support/poll.hpp"
#include "support/pool.hpp"

#include "trix/image.hpp"
#include "trix/process.hpp"
#include "trix/run.hpp"
#include "trix/trace.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace
{

const std::string kCheck = TRI_CHECK_PATH;
const std::string kArtifacts = TRI_ARTIFACT_DIR;

struct Ran {
    trix::Exit exit;
    std::string out, err;
    long peak_rss_kib = 0; // the judge's, or that of the children it waited for
};

Ran check(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {})
{
    // All of it: the JSON holds a megabyte or two of the program's output.
    trix::Process p(kCheck, args, env, 64u << 20);
    auto e = p.wait(180s);
    if (!e) {
        ADD_FAILURE() << "tri-param-check did not end";
        return {};
    }
    return {*e, p.out(), p.err(), p.peak_rss_kib()};
}

json check_json(std::vector<std::string> args, int status, Ran *ran = nullptr,
                const std::map<std::string, std::string> &env = {})
{
    // The judge's own option, before the program's arguments.
    args.insert(std::find(args.begin(), args.end(), "--"), "--json");
    auto r = check(args, env);
    if (ran) {
        *ran = r;
    }
    EXPECT_TRUE(r.exit.is_status(status)) << r.exit.describe() << "\n" << r.out << r.err;
    try {
        return json::parse(r.out);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
        return json::object();
    }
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
    // The renderer as a user has it, with all of its threads.
    harness::MachineRasteriserThreads all;
    std::vector<std::string> args{"--env", std::string("GALLIUM_DRIVER=") + g.driver};
    if (*g.size) {
        args.insert(args.end(), {"--size", g.size});
    }
    auto j = check_json(pool::judge_args(args), 0);
    ASSERT_EQ(j.value("verdict", ""), "pass") << j.dump(2);
    const auto &run = j["runs"][0];
    EXPECT_NE(run["diagnostics"]["renderer"].get<std::string>().find(g.driver), std::string::npos);
    EXPECT_EQ(run["diagnostics"]["gl_error"], "0x0");
    EXPECT_EQ(run["exit"]["status"], 1);
    EXPECT_GT(run["first_right_frame_ms"].get<double>(), 0);
    EXPECT_GT(run["peak_rss_kib"].get<long>(), 0);
    const auto &stages = run["stages"];
    ASSERT_EQ(stages.size(), *g.size ? 2u : 1u);
    // The phases lie within the run, one after another: each stage held.
    const double server = run["server_start_ms"], first = run["first_right_frame_ms"],
                 held = run["held_ms"], exit = run["exit_ms"];
    EXPECT_GT(server, 0);
    EXPECT_GE(held, 150.0 * static_cast<double>(stages.size()));
    EXPECT_GT(exit, 0);
    EXPECT_LT(server + first + held + exit, run["wall_ms"].get<double>()) << run.dump(2);
    EXPECT_EQ(stages[0]["width"], harness::kWindow.width);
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
    // The driver the program loaded, read from its mappings as it ran.
    const auto &loaded = run["loaded"];
    ASSERT_TRUE(loaded.is_object()) << run.dump(2);
    ASSERT_EQ(loaded["driver"].size(), 1u) << loaded.dump();
    EXPECT_TRUE(std::filesystem::exists(loaded["driver"][0].get<std::string>())) << loaded.dump();
    EXPECT_NE(loaded["driver"][0].get<std::string>().find("_dri.so"), std::string::npos);
    EXPECT_TRUE(loaded["version"].is_string()) << loaded.dump();
    EXPECT_FALSE(loaded["opengl"].empty()) << loaded.dump();
}

INSTANTIATE_TEST_SUITE_P(Rasterisers, Passes,
                         ::testing::Values(Good{"llvmpipe", ""}, Good{"softpipe", "400x200"},
                                           Good{"llvmpipe", "180x320"}));

struct Bad {
    const char *fault;
    const char *verdict;
    const char *cause_id;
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
    // A resize asks for a second frame, which some faults need to show. A
    // hung program is given a short deadline of its own; the others the
    // default, or a slow start on a busy machine would read as a hang.
    const bool hang = std::string(b.fault) == "hang";
    // On a shared server: the verdict is the renderer's, whatever server.
    auto j = check_json(
        pool::judge_args(harness::with_fault(
            b.fault, {"--png", png, "--timeout", hang ? "3" : "30", "--size", "300x300"})),
        1);
    ASSERT_EQ(j.value("verdict", ""), b.verdict) << j.dump(2);
    EXPECT_EQ(j["runs"][0]["cause_id"], b.cause_id);
    auto cause = j["runs"][0]["cause"].get<std::string>();
    EXPECT_NE(cause.find(b.cause), std::string::npos) << cause;
    if (b.image) {
        auto shot = trix::read_png(png);
        EXPECT_EQ(shot.width, harness::kWindow.width);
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
    ::testing::Values(Bad{"ignore-second-param", "fail", "param-change-missed",
                          "did not apply the parameter change between the two triangles", true},
                      Bad{"no-enable", "fail", "program-not-in-effect",
                          "the fragment program was not in effect", true},
                      Bad{"draw-nothing", "fail", "nothing-drawn", "nothing was drawn", true},
                      Bad{"broken-load", "fail", "load-failed",
                          "the fragment program failed to load (glGetError = 0x502", true},
                      Bad{"crash", "crash", "crashed",
                          "crashed before it finished a frame: killed by signal 11", false},
                      Bad{"hang", "timeout", "hung", "hung: it did not finish a frame within 3 s",
                          false},
                      Bad{"exit-early", "fail", "early-exit",
                          "exited before it finished a frame with exit status 0", false},
                      Bad{"chatty", "fail", "unexpected-output",
                          "printed something unexpected on standard output after its first frame: "
                          "\"driver: frame done",
                          false}),
    [](const auto &info) { return harness::case_name(info.param.fault); });

struct Talk {
    const char *name;
    const char *stream;
    std::uint64_t bytes;
    bool after_frame;  // written after the first frame, else before the window
    const char *cause; // part of the cause; "" for a pass
    friend void PrintTo(const Talk &t, std::ostream *os) { *os << t.name; }
};

class Talkative : public ::testing::TestWithParam<Talk>
{
};

// A driver's debug output, read as it comes: never a hang, and what is kept
// of it (and the judge's memory) stays bounded however much there is.
TEST_P(Talkative, IsHeardOutAndKeptInPart)
{
    const auto &t = GetParam();
    const std::string stream = t.stream;
    std::vector<std::string> args{"--env", "TRI_TALK_STREAM=" + stream, "--env",
                                  "TRI_TALK_BYTES=" + std::to_string(t.bytes)};
    if (t.after_frame) {
        // The second frame, after the first was judged.
        args = harness::with_fault("talk-after-frame", args);
        args.insert(args.end(), {"--size", "300x300"});
    } else {
        args.insert(args.end(), {"--program", TRI_TALK_PATH});
    }
    Ran ran;
    auto j = check_json(pool::judge_args(harness::no_hold(args)), *t.cause ? 1 : 0, &ran);
    const auto &run = j["runs"][0];
    if (*t.cause) {
        EXPECT_NE(run.value("cause", "").find(t.cause), std::string::npos) << run["cause"];
    } else {
        EXPECT_EQ(run.value("verdict", ""), "pass") << run["cause"];
        EXPECT_EQ(run["exit"]["status"], 1);
    }
    // The program's own lines come on stdout too.
    auto bytes = run[stream + "_bytes"].get<std::uint64_t>();
    EXPECT_GE(bytes, t.bytes);
    EXPECT_LT(bytes, t.bytes + 1000);
    bool truncated = bytes > trix::Output::kHead + trix::Output::kTail;
    EXPECT_EQ(run[stream + "_truncated"], truncated);
    auto text = run[stream].get<std::string>();
    if (truncated) {
        auto mark = "\n[... " + std::to_string(bytes - trix::Output::kHead - trix::Output::kTail) +
                    " bytes left out ...]\n";
        EXPECT_NE(text.find(mark), std::string::npos) << mark;
        EXPECT_LT(text.size(), trix::Output::kHead + trix::Output::kTail + 100);
    } else {
        EXPECT_EQ(text.size(), bytes);
    }
    // Far below what the judge would hold if it kept everything.
    EXPECT_LT(ran.peak_rss_kib, 200 << 10) << "the judge's peak memory";
}

INSTANTIATE_TEST_SUITE_P(
    Check, Talkative,
    ::testing::Values(Talk{"StderrPastAPipeful", "stderr", 70'000, false, ""},
                      Talk{"StderrTenMegabytes", "stderr", 10'000'000, false, ""},
                      Talk{"StderrThreeHundredMegabytes", "stderr", 300'000'000, false, ""},
                      Talk{"StdoutBeforeTheLines", "stdout", 10'000'000, false,
                           "the program printed something unexpected on standard output"},
                      Talk{"StderrAfterTheFirstFrame", "stderr", 10'000'000, true, ""},
                      Talk{"StdoutAfterTheFirstFrame", "stdout", 10'000'000, true,
                           "printed something unexpected on standard output after its first frame: "
                           "\"00000000000000 \xc3\xa9 debug noise / 00000000000001"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Check, ReportShortensStandardError)
{
    auto r = check(pool::judge_args(
        harness::no_hold({"--program", TRI_TALK_PATH, "--env", "TRI_TALK_BYTES=10000000"})));
    ASSERT_TRUE(r.exit.is_status(0)) << r.exit.describe() << "\n" << r.out.substr(0, 2000);
    for (const char *want : {"standard error (10000000 bytes, shortened):\n  00000000000000 ",
                             "\n  [... 8885888 bytes left out ...]\n", "verdict: PASS"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << "missing \"" << want << "\"";
    }
    EXPECT_LT(r.out.size(), 2u << 20);
}

// Mapped by the judge, the window is drawn once, as when the program maps it
// alone: GLUT draws again for each of the map's events it reads apart, which
// a busy server made happen in about a third of these runs before the judge
// held the program through the map. Ten at once, each on a private server
// of its own, to keep the machine busy.
TEST(Check, DrawsItsFirstFrameOnce)
{
    for (int round = 0; round < 3 && !HasFailure(); ++round) {
        std::vector<std::unique_ptr<trix::Process>> judges;
        for (int i = 0; i < 10; ++i) {
            judges.push_back(std::make_unique<trix::Process>(
                kCheck, harness::no_hold(harness::with_fault("tell-flushes", {"--json"})),
                std::map<std::string, std::string>{}, 64u << 20));
        }
        for (auto &p : judges) {
            auto e = p->wait(180s);
            ASSERT_TRUE(e && e->is_status(0)) << (e ? e->describe() : "did not end") << p->err();
            auto j = json::parse(p->out());
            EXPECT_EQ(j["runs"][0].value("stderr", ""), "driver: flush\n");
        }
    }
}

// A person's desktop: an existing display, where another "First Tri" (here
// a faulty one) may already be open. The judge must judge its own window.
TEST(Check, OnAnExistingDisplayBesideAnotherFirstTri)
{
    auto server = pool::user_display(harness::kWindow, 60s);
    trix::RunOptions o;
    o.program = TRI_PARAM_PATH;
    o.env = harness::fault("ignore-second-param");
    o.timeout = 60s;
    trix::Run other(o, server.get());
    ASSERT_TRUE(other.window(other.deadline()));
    auto j = check_json(harness::no_hold({"--display", server->display()}), 0, nullptr,
                        server->client_env());
    EXPECT_EQ(j.value("verdict", ""), "pass") << j.dump(2);
    EXPECT_EQ(j["runs"][0]["display"], server->display());
    EXPECT_EQ(j["runs"][0]["private_server"], false);
    EXPECT_TRUE(other.proc().running()) << "the other program was ended";
}

TEST(Check, SkipsWhereTheExtensionIsMissing)
{
    auto r = check(pool::judge_args(harness::with_fault("hide-extension")));
    EXPECT_TRUE(r.exit.is_status(77)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("SKIP (missing-extension): the OpenGL implementation lacks "
                         "GL_ARB_fragment_program"),
              std::string::npos)
        << r.out;
}

// A renderer the OpenGL implementation cannot load has nothing to judge:
// a skip in the implementation's own words, with the resize asked for there
// as not run, in every format.
TEST(Check, SkipsARendererThatCannotBeLoaded)
{
    const std::string junit = kArtifacts + "/check.unloadable.xml";
    Ran ran;
    auto j = check_json(
        pool::judge_args({"--env", "GALLIUM_DRIVER=d3d12", "--size", "400x200", "--junit", junit}),
        77, &ran);
    const auto &run = j["runs"][0];
    EXPECT_EQ(run["verdict"], "skip") << run.dump(2);
    EXPECT_EQ(run["cause_id"], "renderer-unavailable");
    const std::string cause = run["cause"];
    EXPECT_NE(cause.find("GALLIUM_DRIVER=d3d12"), std::string::npos) << cause;
    EXPECT_NE(cause.find("failed to load driver"), std::string::npos) << cause;
    ASSERT_EQ(run["stages"].size(), 2u) << run.dump(2);
    EXPECT_EQ(run["stages"][0]["verdict"], "skip");
    EXPECT_EQ(run["stages"][1]["name"], "resized to 400x200");
    EXPECT_EQ(run["stages"][1]["cause_id"], "not-run");

    trix::Process reader(TRI_PYTHON3, {TRI_SOURCE_ROOT "/tests/readers/read_junit.py", junit});
    ASSERT_TRUE(reader.wait(60s));
    auto read = json::parse(reader.out());
    ASSERT_EQ(read.size(), 1u) << read.dump(2);
    EXPECT_EQ(read[0]["skipped"], 3) << read.dump(2);
    EXPECT_EQ(read[0]["failures"], 0) << read.dump(2);

    auto text = check(pool::judge_args({"--env", "GALLIUM_DRIVER=d3d12", "--size", "400x200"}));
    EXPECT_NE(text.out.find("resized to 400x200: not run: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("verdict: SKIP (renderer-unavailable): "), std::string::npos)
        << text.out;
}

// A GALLIUM_DRIVER no installed driver has (a typo) is an error naming the
// ones there are, given with --env or inherited; one the implementation has
// that cannot load here (no Vulkan for zink, not Windows for d3d12, no such
// GPU for iris) stays a skip; the rasterisers pass.
struct Named {
    const char *driver;
    bool inherited; // in the judge's own environment, not given with --env
    int exit;
    const char *verdict, *cause_id;
    friend void PrintTo(const Named &n, std::ostream *os)
    {
        *os << n.driver << (n.inherited ? " inherited" : "");
    }
};

class RendererNamed : public ::testing::TestWithParam<Named>
{
};

TEST_P(RendererNamed, IsJudgedSkippedOrRefused)
{
    const auto &n = GetParam();
    const std::string setting = std::string("GALLIUM_DRIVER=") + n.driver;
    std::vector<std::string> args{"--size", "300x200"};
    std::map<std::string, std::string> env;
    if (n.inherited) {
        env["GALLIUM_DRIVER"] = n.driver;
    } else {
        args.insert(args.end(), {"--env", setting});
    }
    auto j = check_json(pool::judge_args(harness::no_hold(args)), n.exit, nullptr, env);
    const auto &run = j["runs"][0];
    EXPECT_EQ(run["verdict"], n.verdict) << run.dump(2);
    EXPECT_EQ(run["cause_id"], n.cause_id) << run.dump(2);
    ASSERT_EQ(run["stages"].size(), 2u) << run.dump(2);
    const std::string cause = run["cause"];
    if (n.exit == 2) {
        EXPECT_EQ(cause.rfind(setting + ": no driver of the OpenGL implementation has this name; "
                                        "it has ",
                              0),
                  0u)
            << cause;
        for (const char *there : {"llvmpipe", "softpipe"}) {
            EXPECT_NE(cause.find(std::string(" ") + there + ","), std::string::npos) << cause;
        }
        // One line on standard error, as every error has.
        auto text = check(pool::judge_args(args), env);
        EXPECT_TRUE(text.exit.is_status(2)) << text.exit.describe();
        EXPECT_EQ(text.err, "tri-param-check: " + cause + "\n");
        EXPECT_NE(text.out.find("verdict: ERROR (unknown-renderer): " + setting), std::string::npos)
            << text.out;
    } else if (n.exit == 77) {
        EXPECT_NE(cause.find("could not load the renderer " + setting), std::string::npos) << cause;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, RendererNamed,
                         ::testing::Values(Named{"llvmpipe", false, 0, "pass", ""},
                                           Named{"softpipe", true, 0, "pass", ""},
                                           Named{"llvmpip", false, 2, "error", "unknown-renderer"},
                                           Named{"llvmpip", true, 2, "error", "unknown-renderer"},
                                           Named{"zink", false, 77, "skip", "renderer-unavailable"},
                                           Named{"d3d12", true, 77, "skip", "renderer-unavailable"},
                                           Named{"iris", false, 77, "skip",
                                                 "renderer-unavailable"}));

// A library the environment named that the dynamic linker refused: the
// program runs on what it finds instead (the distribution's OpenGL, which is
// right), and that is no verdict on the driver meant. An error that names
// the file, in every format, beside the driver that was loaded.
TEST(Check, ARefusedPreloadIsAnErrorNotAVerdict)
{
    struct Row {
        const char *name;
        std::vector<std::string> env;
        std::string file; // as the cause names it
    };
    const std::string nowhere = kArtifacts + "/check.nowhere";
    for (const auto &row : std::vector<Row>{
             // Not there at all. Outside the checkout: the dynamic linker
             // splits LD_PRELOAD at blanks, which the checkout's path may hold.
             {"missing",
              {"LD_PRELOAD=/nonexistent/libtri_fault.so", "TRI_FAULT=ignore-second-param"},
              "/nonexistent/libtri_fault.so"},
             // Not in the folder LD_LIBRARY_PATH names (the README's fault, mistyped).
             {"not_in_library_path",
              {"LD_LIBRARY_PATH=" + nowhere, std::string("LD_PRELOAD=") + TRI_FAULT_LIB_NAME,
               "TRI_FAULT=ignore-second-param"},
              TRI_FAULT_LIB_NAME},
         }) {
        SCOPED_TRACE(row.name);
        const std::string junit = kArtifacts + "/check.refused_" + row.name + ".xml";
        std::vector<std::string> args{"--junit", junit};
        for (const auto &e : row.env) {
            args.insert(args.end(), {"--env", e});
        }
        auto j = check_json(pool::judge_args(harness::no_hold(args)), 2);
        const auto &run = j["runs"][0];
        EXPECT_EQ(run["verdict"], "error") << run.dump(2);
        EXPECT_EQ(run["cause_id"], "preload-failed");
        const std::string cause = run["cause"];
        EXPECT_NE(cause.find("did not preload " + row.file + " from LD_PRELOAD"), std::string::npos)
            << cause;
        ASSERT_FALSE(run["stages"].empty());
        EXPECT_EQ(run["stages"][0]["verdict"], "error") << "a right image is no pass here";
        EXPECT_FALSE(run["loaded"]["driver"].empty()) << run.dump(2);

        trix::Process reader(TRI_PYTHON3, {TRI_SOURCE_ROOT "/tests/readers/read_junit.py", junit});
        ASSERT_TRUE(reader.wait(60s));
        auto read = json::parse(reader.out());
        ASSERT_EQ(read.size(), 1u) << read.dump(2);
        EXPECT_EQ(read[0]["errors"], 2) << read.dump(2);
        EXPECT_EQ(read[0]["failures"], 0) << read.dump(2);
        EXPECT_EQ(read[0]["cases"][0]["results"][0]["type"], "preload-failed") << read.dump(2);
        ASSERT_FALSE(read[0]["properties"].empty()) << read.dump(2);
        EXPECT_EQ(read[0]["properties"][0]["name"], "driver");
        EXPECT_EQ(read[0]["properties"][0]["value"], run["loaded"]["driver"][0]);

        std::vector<std::string> text_args;
        for (const auto &e : row.env) {
            text_args.insert(text_args.end(), {"--env", e});
        }
        auto text = check(pool::judge_args(harness::no_hold(text_args)));
        EXPECT_TRUE(text.exit.is_status(2)) << text.exit.describe() << "\n" << text.out;
        EXPECT_NE(text.out.find("\nverdict: ERROR (preload-failed): the dynamic linker did not "
                                "preload " +
                                row.file),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\ndriver:  /"), std::string::npos) << text.out;
        EXPECT_NE(text.err.find("tri-param-check: the dynamic linker did not preload"),
                  std::string::npos)
            << text.err;
    }
}

TEST(Check, ReportsForAPerson)
{
    auto r = check(pool::judge_args(harness::no_hold({"--repeat", "3", "--size", "300x200"})));
    ASSERT_TRUE(r.exit.is_status(0)) << r.exit.describe() << "\n" << r.out << r.err;
    for (const char *want :
         {"GL_RENDERER = ", "glGetError = 0x0", "first frame: window 250x250, 8 bits per channel",
          "tolerance ±0.0117", "lower triangle  expected (0.25, 1.00, 0.25)",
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
    EXPECT_EQ(r.out.find("verdict: PASS"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().names), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CannotRun,
    ::testing::Values(Usage{{"--repeat", "0"}, "--repeat"}, Usage{{"--size", "10"}, "--size"},
                      Usage{{"--size", "0x5"}, "--size"}, Usage{{"--env", "NOEQUALS"}, "--env"},
                      Usage{{"--timeout", "-1"}, "--timeout"},
                      Usage{{"--timeout", "nan"}, "--timeout"},
                      // Refused before any run: no verdict is printed for a report never written.
                      Usage{{"--junit", "/tmp"}, "--junit"}, Usage{{"--bogus"}, "--bogus"},
                      Usage{{"--program", "/nonexistent/tri-param"}, "--program"},
                      Usage{{"--display", ":65000"}, "cannot open X display :65000"},
                      // How to do without one.
                      Usage{{"--display", ":65000"}, "without --display"},
                      // An empty $DISPLAY is no private server.
                      Usage{{"--display", ""}, "--display: DISPLAY is empty"},
                      Usage{{"--display=", "-fbo"}, "--display: DISPLAY is empty"},
                      // Named as given, not last first.
                      Usage{{"--bogus", "--other", "third"}, "--bogus --other third"},
                      // GLUT's options belong after --.
                      Usage{{"-sync"}, "tri-param-check -- -sync"},
                      Usage{{"-geometry", "300x300"}, "tri-param-check -- -geometry 300x300"},
                      Usage{{"--trace-all"}, "--trace-all needs --trace"},
                      Usage{{"--replay-env", "GALLIUM_DRIVER=softpipe"}, "--replay-env needs"},
                      Usage{{"--trace", "/tmp/x", "--replay-env", "NOEQUALS"}, "--replay-env"},
                      Usage{{"--trace", "/proc/nowhere"}, "--trace: cannot write in"}));

// Ctrl-C on the judge: the program's whole group goes with it, a
// launcher's child included.
TEST(Check, EndedBySignalLeavesNoProgramBehind)
{
    const std::string dir = kArtifacts + "/check.signal";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string launcher = dir + "/launcher", pidfile = dir + "/child.pid";
    std::ofstream(launcher) << "#!/bin/sh\nsleep 1000 &\necho $! > \"$0.tmp\" && mv \"$0.tmp\" "
                            << "'" << pidfile << "'\nexec '" TRI_PARAM_PATH "'\n";
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    auto args = harness::with_fault("hang", {"--program", launcher});
    trix::Process judge(kCheck, args);
    pid_t child = 0;
    // The launcher writes the file when it runs: nothing to wait on.
    harness::poll_until([&] { return bool(std::ifstream(pidfile) >> child) && child > 0; }, 60s);
    ASSERT_GT(child, 0) << "the launcher never ran";
    judge.signal(SIGINT);
    auto exit = judge.wait(30s);
    ASSERT_TRUE(exit) << "the judge did not end on SIGINT";
    EXPECT_TRUE(exit->signaled && exit->signal == SIGINT) << exit->describe();
    // A pid has no event of its own.
    bool gone = harness::poll_until([&] { return kill(child, 0) != 0 && errno == ESRCH; }, 10s);
    EXPECT_TRUE(gone) << "the launcher's child " << child << " outlived the judge";
}

// Launchers CI jobs put around the program: the window's own X client is
// watched and its own exit read, whether or not the launcher passes the
// status on.
struct Launched {
    const char *name;
    const char *around; // the program's command line in the launcher; PROG stands for it
    const char *fault;
    int status;
    const char *cause_id; // "" for a pass
    friend void PrintTo(const Launched &l, std::ostream *os) { *os << l.name; }
};

class Launchers : public ::testing::TestWithParam<Launched>
{
};

TEST_P(Launchers, JudgeTheProgramNotTheLauncher)
{
    const auto &l = GetParam();
    const std::string dir = kArtifacts + "/check.launcher." + l.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string line = l.around;
    line.replace(line.find("PROG"), 4, "'" TRI_PARAM_PATH "' \"$@\"");
    const std::string launcher = dir + "/launcher";
    std::ofstream(launcher) << "#!/bin/sh\ncd '" << dir << "' || exit 9\n" << line << "\n";
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    auto j = check_json(
        pool::judge_args(harness::with_fault(l.fault, {"--program", launcher, "--timeout", "20"})),
        l.status);
    ASSERT_TRUE(j.contains("runs")) << j.dump(1);
    const auto &run = j["runs"][0];
    EXPECT_EQ(run.value("cause_id", ""), l.cause_id) << run.value("cause", "");
}

INSTANTIATE_TEST_SUITE_P(
    Around, Launchers,
    ::testing::Values(Launched{"Piped", "PROG | cat", "", 0, ""},
                      Launched{"Timeout", "exec timeout 60 PROG", "", 0, ""},
                      Launched{"Teed", "PROG 2>&1 | tee log", "", 0, ""},
                      // cat's 0 is not taken for the program's crash
                      Launched{"PipedCrashAtExit", "PROG | cat", "crash-at-exit", 1, "crashed"},
                      // nor a launcher's 1 for the program's 0
                      // another tracer holds it: its status cannot be read
                      Launched{"TracedPiped", "strace -f -qq -o trace.log PROG | cat", "", 2,
                               "exit-status-unseen"},
                      Launched{"MappedStatus", "PROG; [ $? -eq 0 ] && exit 1", "exit-zero-at-exit",
                               1, "wrong-exit-status"}),
    [](const auto &info) { return std::string(info.param.name); });

// What the program's surroundings did to it, not what it or its renderer
// did: exit status 2, in the program's own words where it gave some, and
// nothing of a launcher's left behind (its temporary folder, the server it
// started), for the judge ends its whole tree.
struct Surroundings {
    const char *name;
    const char *launcher;          // its lines, "$@" the program; "" for the program alone
    std::vector<std::string> args; // the judge's own
    const char *limit;             // ulimit's option and value the judge runs under, if any
    const char *cause_id;
    const char *cause; // part of the cause
    friend void PrintTo(const Surroundings &s, std::ostream *os) { *os << s.name; }
};

class Environments : public ::testing::TestWithParam<Surroundings>
{
};

TEST_P(Environments, AreNotTheProgramsFault)
{
    const auto &e = GetParam();
    // A folder of its own outside the checkout, open to all: the program may
    // run as another user (few-processes.sh) and read its cookie here, and
    // xvfb-run cannot start its server under a TMPDIR with blanks, which the
    // checkout's path may hold.
    char tmpl[] = "/tmp/tri-environment-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl)) << strerror(errno);
    const std::string dir = tmpl;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_exec);
    struct Remove {
        std::string dir;
        ~Remove() { std::filesystem::remove_all(dir); }
    } remove{dir};
    std::filesystem::create_directories(dir + "/tmp");
    std::vector<std::string> args = e.args;
    if (*e.launcher) {
        const std::string launcher = dir + "/launcher";
        std::ofstream(launcher) << "#!/bin/sh\ncd '" << dir << "' || exit 9\necho $$ >group\n"
                                << "export TMPDIR='" << dir << "/tmp'\n"
                                << e.launcher << "\n";
        std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
        args.insert(args.end(), {"--program", launcher, "--", TRI_PARAM_PATH});
    }
    args.insert(std::find(args.begin(), args.end(), "--"), "--json");
    std::string path = kCheck;
    if (*e.limit) {
        // Its private server inherits the limit: not a shared one.
        args.insert(args.begin(),
                    {"-c", std::string("ulimit ") + e.limit + " && exec \"$0\" \"$@\"", kCheck});
        path = "/bin/bash";
    } else {
        args = pool::judge_args(args);
    }
    trix::Process judge(path, args, {}, 64u << 20);
    auto exit = judge.wait(180s);
    ASSERT_TRUE(exit) << "tri-param-check did not end";
    EXPECT_TRUE(exit->is_status(2)) << exit->describe() << "\n" << judge.out() << judge.err();
    json j;
    ASSERT_NO_THROW(j = json::parse(judge.out())) << judge.out() << judge.err();
    const auto &run = j["runs"][0];
    EXPECT_EQ(run.value("cause_id", ""), e.cause_id) << run.value("cause", "");
    const std::string cause = run.value("cause", "");
    EXPECT_NE(cause.find(e.cause), std::string::npos) << cause;
    if (!*e.launcher) {
        return;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/tmp")) << "left in the launcher's TMPDIR";
    // A server the launcher started went as a server should: its lock
    // names no process (a fresh one may have the number by now).
    if (auto at = cause.find("DISPLAY=:"); at != std::string::npos) {
        const std::string lock =
            "/tmp/.X" + std::to_string(std::stoi(cause.substr(at + 9))) + "-lock";
        pid_t holder = 0;
        if (std::ifstream(lock) >> holder) {
            EXPECT_EQ(kill(holder, 0), 0) << lock << " left by a server killed outright";
        }
    }
    pid_t group = 0;
    ASSERT_TRUE(std::ifstream(dir + "/group") >> group) << "the launcher never ran";
    // An ended process is gone once reaped: no event tells of that here.
    EXPECT_TRUE(harness::poll_until([&] { return kill(-group, 0) != 0 && errno == ESRCH; }, 10s))
        << "a process of the launcher's outlived the judge";
}

INSTANTIATE_TEST_SUITE_P(
    Around, Environments,
    ::testing::Values(
        Surroundings{"DroppedXauthority",
                     "exec env -i PATH=/usr/bin:/bin DISPLAY=\"$DISPLAY\" \"$@\"",
                     {},
                     "",
                     "display-refused",
                     "\"Authorization required, but no authorization protocol specified\""},
        Surroundings{"IndirectContext",
                     "",
                     {"--env", "LIBGL_ALWAYS_INDIRECT=1"},
                     "",
                     "no-context",
                     "Unable to create OpenGL 1.0 context"},
        // xvfb-run cleans up (its folder, its server) once its command ends.
        Surroundings{"OwnXServer",
                     "exec xvfb-run -a \"$@\"",
                     {},
                     "",
                     "window-elsewhere",
                     "runs with DISPLAY=:"},
        // llvmpipe cannot start its threads: the program waits for ever.
        Surroundings{"FewProcesses",
                     "export TRI_PROCESSES=2 LP_NUM_THREADS=2\nexec bash '" TRI_SOURCE_ROOT
                     "/tests/fixtures/few-processes.sh' \"$@\"",
                     {"--timeout", "5"},
                     "",
                     "resource-limit",
                     "at its limit of 2 (ulimit -u)"},
        // The private Xvfb cannot load OpenGL's renderer: it has no GLX.
        Surroundings{"LittleAddressSpace",
                     "",
                     {},
                     "-v 100000",
                     "resource-limit",
                     "its address space limited to 100000 KiB (ulimit -v)"},
        Surroundings{"RunTwice",
                     "exec sh '" TRI_SOURCE_ROOT "/tests/fixtures/twice.sh' \"$@\"",
                     {},
                     "",
                     "program-restarted",
                     "its launcher then started the program again"}),
    [](const auto &info) { return std::string(info.param.name); });

// Another local client, another user's or this one's without the cookie, is
// refused on the judge's private server while the judge runs, and the right
// program still passes; the cookie goes with the run, also on Ctrl-C.
class PrivateServer : public ::testing::TestWithParam<const char *>
{
  protected:
    // The judge runs the intruder, which then execs `then`; what it found
    // goes to report().
    std::vector<std::string> args(const std::vector<std::string> &then)
    {
        // One file a test: they may run at once.
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test->name();
        std::replace(name.begin(), name.end(), '/', '.');
        out_ = kArtifacts + "/check.intruder." + name;
        std::filesystem::remove(out_);
        std::vector<std::string> a{"--server",  GetParam(),
                                   "--program", harness::kIntruder,
                                   "--env",     "TRI_INTRUDER_OUT=" + out_,
                                   "--"};
        a.insert(a.end(), then.begin(), then.end());
        return a;
    }
    std::string report() const
    {
        std::ifstream in(out_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string out_;
};

TEST_P(PrivateServer, RefusesAClientWithoutTheCookie)
{
    auto j = check_json(harness::no_hold(args({TRI_PARAM_PATH})), 0);
    EXPECT_EQ(j.value("verdict", ""), "pass") << j.dump(2);
    const std::string text = report();
    const auto found = harness::intruder_report(text);
    EXPECT_TRUE(harness::kept_out(found, text));
    ASSERT_TRUE(found.count("xauthority"));
    const auto dir = std::filesystem::path(found.at("xauthority")).parent_path();
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST_P(PrivateServer, CtrlCLeavesNoCookie)
{
    trix::Process judge(kCheck, args({"sleep", "1000"}));
    // The intruder writes the file when it has run: nothing to wait on.
    ASSERT_TRUE(harness::poll_until([&] { return !report().empty() || !judge.running(); }, 60s))
        << "the intruder never ran";
    const auto found = harness::intruder_report(report());
    ASSERT_TRUE(found.count("xauthority")) << judge.out() << judge.err();
    const auto dir = std::filesystem::path(found.at("xauthority")).parent_path();
    EXPECT_TRUE(std::filesystem::exists(dir)) << dir;
    judge.signal(SIGINT);
    auto exit = judge.wait(30s);
    ASSERT_TRUE(exit) << "the judge did not end on SIGINT";
    EXPECT_TRUE(exit->signaled && exit->signal == SIGINT) << exit->describe();
    // Weston's folder goes once its supervisor has seen it end: no event here.
    EXPECT_TRUE(harness::poll_until([&] { return !std::filesystem::exists(dir); }, 10s)) << dir;
}

INSTANTIATE_TEST_SUITE_P(Servers, PrivateServer, ::testing::Values("xvfb", "weston"),
                         [](const auto &info) { return std::string(info.param); });

// On an existing display the user's own DISPLAY and XAUTHORITY go to the
// program as they are.
TEST(Check, OnAnExistingDisplayWithTheUsersCookie)
{
    trix::Xvfb server;
    const std::string out = kArtifacts + "/check.intruder.display";
    std::filesystem::remove(out);
    auto j =
        check_json(harness::no_hold({"--display", server.display(), "--program", harness::kIntruder,
                                     "--env", "TRI_INTRUDER_OUT=" + out, "--", TRI_PARAM_PATH}),
                   0, nullptr, server.client_env());
    EXPECT_EQ(j.value("verdict", ""), "pass") << j.dump(2);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto found = harness::intruder_report(text);
    EXPECT_EQ(found.count("xauthority") ? found.at("xauthority") : "", server.xauthority()) << text;
    EXPECT_EQ(found.count("with-cookie") ? found.at("with-cookie") : "", "admitted") << text;
}

TEST(Check, NoXvfbToBeHad)
{
    auto r = check({}, {{"PATH", "/nonexistent"}});
    EXPECT_TRUE(r.exit.is_status(2)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("cannot run Xvfb"), std::string::npos) << r.err;
}

} // namespace

// ---- Recorded with apitrace: --trace.

namespace
{

namespace fs = std::filesystem;
using harness::case_name;
using harness::lines;
using harness::with_fault;

struct Traced {
    const char *fault; // "" for none
    const char *status, *cause_id;
    const char *conclusion; // of the replay on softpipe; nullptr when no trace is kept
    std::vector<std::string> args;
    friend void PrintTo(const Traced &t, std::ostream *os) { *os << case_name(t.fault); }
};

class CheckTrace : public ::testing::TestWithParam<Traced>
{
};

fs::path fresh_dir(const std::string &name)
{
    fs::path dir = fs::path(kArtifacts) / name;
    fs::remove_all(dir);
    return dir;
}

// The same verdict with and without the tracer, the same output on
// standard output; a run that does not pass keeps a trace that apitrace
// reads and glretrace replays, with the frame's calls and the replay's
// verdict.
TEST_P(CheckTrace, SameVerdictAndAReplayOfTheFrameJudged)
{
    const auto &c = GetParam();
    // late-black changes the frame within the hold; the others are judged
    // without one.
    auto args = with_fault(c.fault, c.args);
    if (std::string(c.fault) != "late-black") {
        args = harness::no_hold(args);
    }
    const auto dir = fresh_dir("check-trace." + case_name(c.fault));
    const int code = std::string(c.status) == "pass" ? 0 : std::string(c.status) == "skip" ? 77 : 1;
    json plain = check_json(args, code);
    auto traced_args = args;
    traced_args.insert(traced_args.end(), {"--trace", dir.string()});
    json traced = check_json(traced_args, code);
    for (const json *j : {&plain, &traced}) {
        ASSERT_EQ(j->value("runs", json::array()).size(), 1u) << j->dump(2);
        EXPECT_EQ((*j)["runs"][0]["verdict"], c.status) << (*j)["runs"][0]["cause"];
        EXPECT_EQ((*j)["runs"][0]["cause_id"], c.cause_id);
    }
    EXPECT_FALSE(plain["runs"][0].contains("trace"));
    EXPECT_EQ(traced["runs"][0]["stdout"], plain["runs"][0]["stdout"]);
    const json &t = traced["runs"][0]["trace"];
    if (!c.conclusion) {
        EXPECT_TRUE(t["file"].is_null()) << t.dump(2);
        EXPECT_TRUE(fs::is_empty(dir)) << "a passing run leaves nothing in " << dir;
        return;
    }
    ASSERT_TRUE(t["file"].is_string()) << t.dump(2);
    const std::string file = t["file"];
    EXPECT_EQ(fs::path(file).parent_path(), dir);
    EXPECT_EQ(t["conclusion_id"], c.conclusion) << t.dump(2);
    // apitrace reads the trace it wrote: the parameter calls of the frame.
    auto frames = trix::frames(trix::dump_trace(file, 60s));
    if (t["frame"].is_null()) {
        EXPECT_EQ(t["conclusion_id"], "no-replay");
        EXPECT_NE(t["error"].get<std::string>(), "");
        return;
    }
    const json &f = t["frame"];
    const auto *frame = trix::frame_at(frames, trix::Size{250, 250});
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(f["end_call"], frame->end);
    ASSERT_EQ(f["params"].size(), 2u) << f.dump(2);
    EXPECT_EQ(f["params"][0]["value"], json::array({0.25, 1, 0.25, 1}));
    EXPECT_EQ(f["params"][1]["value"], json::array({0.25, 0, 0.25, 1}));
    EXPECT_EQ(f["calls"].size(), frame->summary.size());
    // The replay's snapshot, as written, judged as the JSON says.
    const json &r = t["replay"];
    ASSERT_TRUE(r["ran"].get<bool>()) << r.dump(2);
    EXPECT_EQ(r["renderer"], "softpipe");
    auto shot = trix::read_png(r["png"]);
    EXPECT_EQ(shot.width, 250);
    EXPECT_EQ(r["right"].get<bool>(), trix::judge(shot).right);
    EXPECT_EQ(r["right"].get<bool>(), std::string(c.conclusion) != "in-calls");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckTrace,
    ::testing::Values(
        Traced{"", "pass", "", nullptr, {}},
        // Behind the tracer, the driver's: the calls replay right elsewhere.
        Traced{"ignore-second-param", "fail", "param-change-missed", "follows-driver", {}},
        Traced{"no-enable", "fail", "program-not-in-effect", "follows-driver", {}},
        Traced{"broken-load", "fail", "load-failed", "follows-driver", {}},
        Traced{"crack", "fail", "crack-at-split", "follows-driver", {}},
        Traced{"crash", "crash", "crashed", "follows-driver", {}},
        Traced{"late-black", "fail", "changed-after-complete", "follows-driver", {}},
        Traced{"first-frame-wrong", "fail", "param-change-missed", "follows-driver", {}},
        // Drawn through the tracer from inside glFlush: in the calls.
        Traced{"stray-pixel", "fail", "stray-pixels", "in-calls", {}},
        Traced{"overdraw", "fail", "nothing-drawn", "in-calls", {}},
        // No frame finished: the trace is kept, with nothing to replay.
        Traced{"hang", "timeout", "hung", "no-replay", {"--timeout", "3"}},
        Traced{"hide-extension", "skip", "missing-extension", "no-replay", {}}),
    [](const auto &info) { return case_name(info.param.fault); });

// The text report: the calls under the verdict, the replay's verdict and
// the two pictures last; a resized stage replays the frame at its size.
TEST(CheckTrace, ReportsForAPerson)
{
    const auto dir = fresh_dir("check-trace.report");
    auto r = check(with_fault("resize-frame-wrong",
                              harness::no_hold({"--size", "300x200", "--trace", dir.string()})));
    ASSERT_TRUE(r.exit.is_status(1)) << r.exit.describe() << "\n" << r.out << r.err;
    auto text = lines(r.out);
    auto verdict = std::find_if(text.begin(), text.end(),
                                [](const auto &l) { return l.rfind("verdict: FAIL", 0) == 0; });
    ASSERT_NE(verdict, text.end()) << r.out;
    const std::string trace = (dir / "tri-param-check.trace").string();
    ASSERT_GT(text.end() - verdict, 4) << r.out;
    EXPECT_EQ(verdict[1], "trace:   " + trace);
    // The command as a person pastes it into a shell, wherever the checkout
    // lies: run by bash against a stand-in glretrace that says what it got.
    const std::string replay_it = "  replay it: ";
    ASSERT_EQ(verdict[2].rfind(replay_it, 0), 0u) << verdict[2];
    {
        const fs::path bin = dir / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "glretrace")
            << "#!/bin/sh\n"
               "grep -q /libtri_replay_fix.so /proc/$$/maps && echo 'the fix: preloaded'\n"
               "echo \"GALLIUM_DRIVER: $GALLIUM_DRIVER\"\n"
               "printf 'argument: %s\\n' \"$@\"\n";
        fs::permissions(bin / "glretrace", fs::perms::owner_all);
        trix::Process pasted("bash", {"-c", verdict[2].substr(replay_it.size())},
                             {{"PATH", bin.string() + ":" + getenv("PATH")}});
        auto exit = pasted.wait(30s);
        ASSERT_TRUE(exit && exit->is_status(0)) << verdict[2] << "\n" << pasted.err();
        EXPECT_EQ(pasted.out(),
                  "the fix: preloaded\nGALLIUM_DRIVER: softpipe\nargument: " + trace + "\n")
            << verdict[2];
        // The loader says so when a preload cannot be found.
        EXPECT_EQ(pasted.err(), "") << verdict[2];
    }
    EXPECT_EQ(verdict[3],
              "calls of the frame judged (resized to 300x200), as the program made them:");
    std::vector<std::string> params;
    for (auto l = verdict + 4; l != text.end() && l->rfind("  ", 0) == 0; ++l) {
        if (l->find("glProgramLocalParameter4fARB(index 32: ") != std::string::npos) {
            params.push_back(l->substr(l->find("(index")));
        }
    }
    EXPECT_EQ(params, (std::vector<std::string>{"(index 32: 0.25, 1, 0.25, 1)",
                                                "(index 32: 0.25, 0, 0.25, 1)"}))
        << r.out;
    ASSERT_GE(text.size(), 4u);
    const auto &replay = text[text.size() - 4], &conclusion = text[text.size() - 3];
    EXPECT_EQ(replay.rfind("replay:  softpipe, after call ", 0), 0u) << replay;
    EXPECT_NE(replay.find("(glFlush): RIGHT"), std::string::npos) << replay;
    EXPECT_EQ(conclusion.rfind("  the fault follows the driver: the calls replayed on softpipe "
                               "draw a right frame, where the run on llvmpipe",
                               0),
              0u)
        << conclusion;
    // Side by side: the run's capture and the replay's snapshot, both real.
    const auto &heads = text[text.size() - 2], &files = text[text.size() - 1];
    EXPECT_EQ(heads.rfind("pictures: run (llvmpipe", 0), 0u) << heads;
    const auto col = heads.find("replay (softpipe)");
    ASSERT_NE(col, std::string::npos) << heads;
    const std::string capture = (dir / "tri-param-check-capture.png").string(),
                      snapshot = (dir / "tri-param-check-replay.png").string();
    EXPECT_EQ(files, std::string(10, ' ') + capture + std::string(col - 10 - capture.size(), ' ') +
                         snapshot);
    auto run = trix::read_png(capture), again = trix::read_png(snapshot);
    EXPECT_EQ(run.width, 300);
    EXPECT_EQ(again.width, 300);
    EXPECT_EQ(again.height, 200);
    EXPECT_FALSE(trix::judge(run).right);
    EXPECT_TRUE(trix::judge(again).right);
}

// A fault on softpipe is replayed on llvmpipe, so that a right replay says
// it follows the driver; the text and the JSON name both renderers. Replayed
// on softpipe as asked, the same calls only say that it did not come again.
TEST(CheckTrace, ASoftpipeRunReplaysOnLlvmpipe)
{
    const auto dir = fresh_dir("check-trace.softpipe");
    const auto args =
        with_fault("ignore-second-param",
                   harness::no_hold({"--env", "GALLIUM_DRIVER=softpipe", "--trace", dir.string()}));
    auto r = check(args);
    ASSERT_TRUE(r.exit.is_status(1)) << r.exit.describe() << "\n" << r.out << r.err;
    auto text = lines(r.out);
    ASSERT_GE(text.size(), 4u) << r.out;
    EXPECT_NE(r.out.find("\n  replay it: GALLIUM_DRIVER=llvmpipe "), std::string::npos) << r.out;
    const auto &replay = text[text.size() - 4], &conclusion = text[text.size() - 3];
    EXPECT_EQ(replay.rfind("replay:  llvmpipe", 0), 0u) << replay;
    EXPECT_NE(replay.find("(glFlush): RIGHT"), std::string::npos) << replay;
    EXPECT_EQ(conclusion.rfind("  the fault follows the driver: the calls replayed on llvmpipe", 0),
              0u)
        << conclusion;
    EXPECT_NE(conclusion.find(", where the run on softpipe drew a wrong one"), std::string::npos)
        << conclusion;
    EXPECT_EQ(text[text.size() - 2].rfind("pictures: run (softpipe)", 0), 0u) << r.out;

    json j = check_json(args, 1);
    const json &run = j["runs"][0], &t = run["trace"];
    EXPECT_EQ(run["diagnostics"]["renderer"], "softpipe") << run.dump(2);
    EXPECT_EQ(t["replay"]["env"], json({{"GALLIUM_DRIVER", "llvmpipe"}})) << t.dump(2);
    EXPECT_EQ(t["replay"]["renderer"].get<std::string>().rfind("llvmpipe", 0), 0u) << t.dump(2);
    EXPECT_EQ(t["conclusion_id"], "follows-driver") << t.dump(2);
    const std::string said = t["conclusion"];
    EXPECT_NE(said.find("replayed on llvmpipe"), std::string::npos) << said;
    EXPECT_NE(said.find("the run on softpipe"), std::string::npos) << said;

    auto same = args;
    same.insert(same.end(), {"--replay-env", "GALLIUM_DRIVER=softpipe"});
    json again = check_json(same, 1);
    const json &t2 = again["runs"][0]["trace"];
    EXPECT_EQ(t2["conclusion_id"], "not-reproduced") << t2.dump(2);
    EXPECT_EQ(t2["replay"]["renderer"], "softpipe") << t2.dump(2);
}

// --trace-all keeps a passing run's trace and replays it too.
TEST(CheckTrace, AllKeepsAPassingRun)
{
    const auto dir = fresh_dir("check-trace.all");
    json j = check_json(harness::no_hold({"--trace", dir.string(), "--trace-all", "--replay-env",
                                          "GALLIUM_DRIVER=llvmpipe"}),
                        0);
    const json &t = j["runs"][0]["trace"];
    ASSERT_TRUE(t["file"].is_string()) << t.dump(2);
    EXPECT_TRUE(fs::exists(t["file"].get<std::string>()));
    EXPECT_EQ(t["conclusion_id"], "agrees") << t.dump(2);
    EXPECT_NE(t["replay"]["renderer"].get<std::string>().find("llvmpipe"), std::string::npos);
}

} // namespace
