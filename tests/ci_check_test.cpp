// tri-param-check as driver CI runs it: inside piglit's runners (-auto,
// -fbo, -png appended), under git bisect run, with a JUnit report for
// GitLab, and with expectation lists and retries. Faulty renderers from the
// fault library give each outcome; every format is read by a reader nobody
// here wrote.
#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/pool.hpp"

#include "trix/image.hpp"
#include "trix/process.hpp"
#include "trix/xserver.hpp"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace
{

const std::string kCheck = TRI_CHECK_PATH;
const std::string kArtifacts = TRI_ARTIFACT_DIR;
const std::string kReaders = TRI_SOURCE_ROOT "/tests/readers";

// What one finished child leaves behind: how it ended and everything it wrote to its two streams,
// kept apart so that JSON on stdout can be parsed without diagnostics mixed in.
struct Ran {
    trix::Exit exit;
    std::string out, err;
};

// Runs a program to its end. A child still going after 120 seconds records a non-fatal failure and
// yields an empty Ran, so callers carry on and their own expectations fail on the empty output. A
// fatal ASSERT is not possible here, because gtest allows it only in functions returning void.
Ran run(const std::string &path, const std::vector<std::string> &args,
        const std::map<std::string, std::string> &env = {})
{
    trix::Process p(path, args, env);
    auto e = p.wait(120s);
    if (!e) {
        ADD_FAILURE() << path << " did not end";
        return {};
    }
    return {*e, p.out(), p.err()};
}

// Gives a path in the artifact directory and deletes whatever an earlier run left there. With
// empty text no file is created, so a test that passes only a name gets a free path for the check
// to write to, and a stale file cannot make it pass.
std::string artifact(const std::string &name, const std::string &text = "")
{
    std::string path = kArtifacts + "/ci_check." + name;
    std::remove(path.c_str());
    if (!text.empty()) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a child process opens the file.
        std::ofstream(path) << text;
    }
    return path;
}

// Runs one of the reader scripts on a file and returns what it printed as JSON. Output that does
// not parse gives a null value, which matches no expected array and fails an is_array() test.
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

json parse(const Ran &r)
{
    try {
        return json::parse(r.out);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out << r.err;
        // An object and not null, because json::value() throws on anything but an object. Callers
        // can then ask for "status" or "note" and get their default after the failure is recorded.
        return json::object();
    }
}

// ---- Inside piglit's runners.

struct PiglitCase {
    const char *fault;
    std::vector<std::string> args;
    const char *result; // what the result line says
    // In the table only "fail" goes with 1. A crash, timeout or skip exits with 0 and leaves the
    // verdict to the result line.
    int exit;
    // Name and status in the order the lines must appear. The enumeration before them and the
    // result line after them are not listed.
    std::vector<std::pair<std::string, std::string>> subtests;
    friend void PrintTo(const PiglitCase &c, std::ostream *os) { *os << c.result; }
};

class CheckUnderPiglit : public ::testing::TestWithParam<PiglitCase>
{
};

// piglit-runner's expression for the result line, verbatim.
const std::regex kResultRe(R"re(PIGLIT: \{"result": "(.*)" \})re");

// Checks one run three ways: exit status against the result line, the subtest lines against the
// table, and this parser's view of the output against the Python reader's.
TEST_P(CheckUnderPiglit, ResultLinesAndExitStatusAgree)
{
    const auto &c = GetParam();
    auto args = harness::with_fault(c.fault, c.args);
    args.insert(args.end(), {"-auto", "-fbo"}); // as the runners append them
    // A display that does not exist: -fbo must not touch the runner's.
    auto r = run(kCheck, args, {{"DISPLAY", ":65000"}});
    EXPECT_TRUE(r.exit.is_status(c.exit)) << r.exit.describe() << "\n" << r.out << r.err;

    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        // rfind with position 0 can match only at the start of the line, so other output that
        // mentions the prefix further in is passed over.
        if (l.rfind("PIGLIT: ", 0) == 0) {
            lines.push_back(l);
        }
    }
    // The enumeration and the result line are the least a run may print. Fatal, since back() and
    // the begin() + 1 to end() - 1 range below need both to exist.
    ASSERT_GE(lines.size(), 2u) << r.out;
    std::smatch m;
    // regex_match must cover the whole line, so trailing text or a missing space before the
    // closing brace fails.
    ASSERT_TRUE(std::regex_match(lines.back(), m, kResultRe)) << lines.back();
    EXPECT_EQ(m[1], c.result);

    json ours = json::array();
    for (const auto &l : lines) {
        // "PIGLIT: " is 8 characters long, and the rest of the line is a JSON object.
        ours.push_back(json::parse(l.substr(8)));
    }
    EXPECT_TRUE(ours[0].contains("enumerate subtests")) << ours.dump();
    json subtests = json::array();
    for (const auto &[name, status] : c.subtests) {
        // The nested braces build an object in an object, such as {"subtest": {"first frame":
        // "pass"}}.
        subtests.push_back({{"subtest", {{name, status}}}});
    }
    // Drops the first and last line. The passing case prints four, so the two in the middle are
    // compared, order included; with only two lines the range is empty.
    EXPECT_EQ(json(std::vector<json>(ours.begin() + 1, ours.end() - 1)), subtests);
    // Named after the test, not the result: two cases end in "fail", and
    // the suite runs them at once.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterised test holds a slash, as in ResultLinesAndExitStatusAgree/pass0,
    // which would name a directory that does not exist.
    std::replace(name.begin(), name.end(), '/', '_');
    EXPECT_EQ(python("read_piglit.py", artifact(name + ".out", r.out)), ours);
}

// The index keeps the generated names unique, which gtest requires: the three failing cases become
// fail1, fail2 and fail6. The last case shows that the result is not just the sum of its subtests:
// the frame passes, yet the unwritable picture makes the whole run fail.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckUnderPiglit,
    ::testing::Values(
        PiglitCase{"",
                   {"--size", "400x200"},
                   "pass",
                   0,
                   {{"first frame", "pass"}, {"resized to 400x200", "pass"}}},
        PiglitCase{"draw-nothing", {}, "fail", 1, {{"first frame", "fail"}}},
        // The same subtests in every run: a resize the failure kept from running is skipped.
        PiglitCase{"draw-nothing",
                   {"--size", "400x200"},
                   "fail",
                   1,
                   {{"first frame", "fail"}, {"resized to 400x200", "skip"}}},
        PiglitCase{"crash", {}, "crash", 0, {{"first frame", "crash"}}},
        PiglitCase{"hang", {"--timeout", "1"}, "timeout", 0, {{"first frame", "timeout"}}},
        PiglitCase{"hide-extension", {}, "skip", 0, {{"first frame", "skip"}}},
        // The check cannot run: never a pass, and not a crash to piglit-runner.
        PiglitCase{"", {"--png", "/nonexistent/x.png"}, "fail", 1, {{"first frame", "pass"}}}),
    [](const auto &info) { return std::string(info.param.result) + std::to_string(info.index); });

TEST(PiglitRunner, WithoutFboJudgesOnTheRunnersDisplay)
{
    auto server = pool::user_display(harness::kWindow, 30s);
    auto r = run(kCheck, {"-auto"}, server->client_env());
    EXPECT_TRUE(r.exit.is_status(0)) << r.exit.describe() << "\n" << r.out << r.err;
    // The newline is part of the searched text so that display :1 is not found in :10.
    EXPECT_NE(r.out.find("display: " + server->display() + "\n"), std::string::npos) << r.out;
}

TEST(PiglitRunner, PngWritesTheCaptureInTheWorkingDirectory)
{
    std::string dir = kArtifacts + "/ci_check.png-dir";
    // Both pictures are removed first; otherwise those of an earlier run would satisfy the reads
    // at the end.
    std::remove((dir + "/tri-param-check.png").c_str());
    std::remove((dir + "/tri-param-check-wrong.png").c_str());
    run("/bin/mkdir", {"-p", dir});
    // With sh -c, the first word after the script is $0 and the rest are "$@". So the shell
    // changes to dir and then replaces itself with kCheck and its arguments, which include the
    // flags appended below.
    auto args =
        harness::with_fault("draw-nothing", {"-c", "cd \"$0\" && exec \"$@\"", dir, kCheck});
    args.insert(args.end(), {"-auto", "-fbo", "-png"});
    auto r = run("/bin/sh", pool::judge_args(args));
    EXPECT_TRUE(r.exit.is_status(1)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_EQ(trix::read_png(dir + "/tri-param-check.png").width, harness::kWindow.width);
    EXPECT_EQ(trix::read_png(dir + "/tri-param-check-wrong.png").width, harness::kWindow.width);
}

// ---- git bisect run.

struct BisectCase {
    const char *what;
    std::vector<std::string> args;
    int exit;
    friend void PrintTo(const BisectCase &c, std::ostream *os) { *os << c.what; }
};

class Bisect : public ::testing::TestWithParam<BisectCase>
{
};

TEST_P(Bisect, GoodBadOrCannotBeTested)
{
    auto args = GetParam().args;
    // Added last, so in the BadArguments case it stands behind the unknown --bogus, and the run
    // must still end with 125.
    args.push_back("--bisect");
    auto r = run(kCheck, pool::judge_args(args));
    EXPECT_TRUE(r.exit.is_status(GetParam().exit)) << r.exit.describe() << "\n" << r.out << r.err;
}

// git bisect run takes 0 as good, 125 as a commit to skip, and 1 as bad. A crash counts as bad
// here, though it exits with 0 under piglit. Bad arguments must give 125, or a mistyped command
// would blame every commit it is tried on.
INSTANTIATE_TEST_SUITE_P(Outcomes, Bisect,
                         ::testing::Values(BisectCase{"Right", {}, 0},
                                           BisectCase{"Wrong", harness::with_fault("no-enable"), 1},
                                           BisectCase{"Crash", harness::with_fault("crash"), 1},
                                           BisectCase{"Skip", harness::with_fault("hide-extension"),
                                                      125},
                                           BisectCase{"BadArguments", {"--bogus"}, 125}),
                         [](const auto &info) { return info.param.what; });

// ---- JUnit for GitLab.

TEST(CheckJunit, AWrongImageReadsBackWithItsPictures)
{
    auto xml = artifact("wrong.xml");
    auto png = artifact("wrong.png");
    auto r =
        run(kCheck, harness::with_fault("draw-nothing", {"--junit", xml, "--png", png, "--name",
                                                         "llvmpipe 250x250", "--repeat", "2"}));
    EXPECT_TRUE(r.exit.is_status(1)) << r.exit.describe() << "\n" << r.out << r.err;
    auto read = python("read_junit.py", xml);
    // Fatal, because read[0] below needs an array with one suite; a reader that failed returns
    // null.
    ASSERT_TRUE(read.is_array() && read.size() == 1) << read.dump(2);
    std::map<std::string, json> cases;
    for (const auto &c : read[0]["cases"]) {
        cases[c["name"].get<std::string>()] = c;
    }
    // Each of the two runs gives a case for its first frame and one for the run as a whole, and
    // all four must carry the same failure.
    for (const char *name : {"llvmpipe 250x250: first frame (run 1)", "llvmpipe 250x250 (run 1)",
                             "llvmpipe 250x250: first frame (run 2)", "llvmpipe 250x250 (run 2)"}) {
        // Looked up with count() first, since operator[] on the map would insert a null entry for
        // a missing name.
        ASSERT_EQ(cases.count(name), 1u) << name << " not in " << read.dump(2);
        const auto &c = cases[name];
        EXPECT_EQ(c["classname"], "llvmpipe 250x250");
        ASSERT_EQ(c["results"].size(), 1u) << c.dump(2);
        EXPECT_EQ(c["results"][0]["kind"], "failure");
        EXPECT_EQ(c["results"][0]["type"], "nothing-drawn");
        EXPECT_NE(c["results"][0]["message"].get<std::string>().find("nothing was drawn"),
                  std::string::npos);
        // GitLab's marker for showing a file with a test case; the path in it must be the one
        // given to --png.
        EXPECT_NE(c["system_out"].get<std::string>().find("[[ATTACHMENT|" + png + "]]"),
                  std::string::npos)
            << c.dump(2);
    }
    EXPECT_NE(
        cases["llvmpipe 250x250 (run 1)"]["system_out"].get<std::string>().find("GL_RENDERER = "),
        std::string::npos);
}

// ---- Expectations and flakes.

struct Listed {
    // Names both the test and its list file, so it must be unique and fit for a file name.
    const char *what;
    const char *fault;
    std::string expectations;
    int exit;
    // The status must match exactly, the note only in part. An empty note is found in any text, so
    // the Unlisted case leaves it unchecked.
    const char *status, *note;
    friend void PrintTo(const Listed &l, std::ostream *os) { *os << l.what; }
};

class CheckExpectations : public ::testing::TestWithParam<Listed>
{
};

TEST_P(CheckExpectations, DecideTheExitStatus)
{
    const auto &c = GetParam();
    auto list = artifact(std::string(c.what) + ".txt", c.expectations);
    auto r = run(
        kCheck, pool::judge_args(harness::with_fault(c.fault, {"--json", "--expectations", list})));
    EXPECT_TRUE(r.exit.is_status(c.exit)) << r.exit.describe() << "\n" << r.out << r.err;
    auto j = parse(r);
    EXPECT_EQ(j.value("status", ""), c.status) << j.dump(2);
    EXPECT_NE(j.value("note", "").find(c.note), std::string::npos) << j.value("note", "");
}

// The status tells what was rendered and the exit status how that compares with the list: a listed
// failure reports "fail" with 0, an unexpected pass reports "pass" with 1. A listed crash does not
// excuse a plain failure.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckExpectations,
    ::testing::Values(Listed{"ExpectedFail", "draw-nothing", "tri-param-check,Fail\n", 0, "fail",
                             "expected: listed as fail"},
                      Listed{"ExpectedFailPasses", "", "tri-param-check,Fail\n", 1, "pass",
                             "unexpected pass"},
                      Listed{"ListedCrashFails", "draw-nothing", "tri-param-check,Crash\n", 1,
                             "fail", "listed as crash, but got fail"},
                      Listed{"Unlisted", "draw-nothing", "other,Fail\n", 1, "fail", ""}),
    [](const auto &info) { return info.param.what; });

TEST(CheckExpectations, AMalformedListCannotRun)
{
    // The second line lacks its comma. The comment above it still counts as a line, hence the ":2:
    // " expected in the message.
    auto list = artifact("malformed.txt", "# fails\ntri-param-check Fail\n");
    auto r = run(kCheck, {"--expectations", list});
    EXPECT_TRUE(r.exit.is_status(2)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(list + ":2: "), std::string::npos) << r.err;
}

TEST(Flakes, ARendererFailingEveryOtherRunIsAFlakeWithRetry)
{
    for (int retry : {0, 1}) {
        // The old count file is deleted and each round has its own, so both rounds start counting
        // afresh and their first run is the failing one.
        auto count = artifact("alternate." + std::to_string(retry));
        harness::Env env = harness::fault("");
        harness::preload(env, TRI_ALTERNATE_LIB_NAME);
        env["TRI_ALTERNATE_FILE"] = count;
        env["TRI_ALTERNATE_FAULT"] = "draw-nothing";
        // Counted per program start: a run started afresh because its first
        // frame went unseen would count twice.
        std::vector<std::string> args{"--json", "--accept-redraw", "--retry",
                                      std::to_string(retry)};
        auto more = harness::env_args(env);
        args.insert(args.end(), more.begin(), more.end());
        auto r = run(kCheck, pool::judge_args(args));
        auto j = parse(r);
        // Without a retry the first, failing run decides. With one retry the second run passes,
        // and fail followed by pass is reported as a flake with status 0.
        if (retry == 0) {
            EXPECT_TRUE(r.exit.is_status(1)) << r.exit.describe() << "\n" << r.out << r.err;
            EXPECT_EQ(j.value("status", ""), "fail");
        } else {
            EXPECT_TRUE(r.exit.is_status(0)) << r.exit.describe() << "\n" << r.out << r.err;
            EXPECT_EQ(j.value("status", ""), "flake");
            EXPECT_EQ(j.value("note", ""), "flake: fail, then pass");
            ASSERT_EQ(j["runs"].size(), 2u);
            EXPECT_EQ(j["runs"][0]["status"], "fail");
            EXPECT_EQ(j["runs"][1]["status"], "pass");
        }
    }
}

TEST(Flakes, AKnownFlakeThatFailsDoesNotFailTheRun)
{
    // The anchored pattern matches the start of tri-param-check. No --retry is given, so it is the
    // list alone that turns the failure into a flake.
    auto flakes = artifact("flakes.txt", "# flaky here\n^tri-param\n");
    auto r =
        run(kCheck,
            pool::judge_args(harness::with_fault("draw-nothing", {"--json", "--flakes", flakes})));
    EXPECT_TRUE(r.exit.is_status(0)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_EQ(parse(r).value("status", ""), "flake");
}

} // namespace
