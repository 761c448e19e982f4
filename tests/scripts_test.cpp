// The scripts wherever a checkout lands: each case copies this checkout
// into a fresh folder, sets up what a user may have there, and runs
// scripts/test on one test that only passes when the setting is honoured, the
// whole suite where the checkout's path is one a tool may mishandle, or
// scripts/run as a user does first.
#include "support/harness.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace harness;
namespace fs = std::filesystem;

namespace
{

struct Checkout {
    const char *name;
    const char *folder;            // the checkout's folder name
    const char *prepare;           // shell commands run in the checkout first
    const char *command;           // the script, as a user types it
    const char *shows;             // a line of its output that only a success gives (a regex)
    std::chrono::minutes wait{30}; // for the command, on a 2-core machine
    friend void PrintTo(const Checkout &c, std::ostream *os) { *os << c.name; }
};

std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

struct Ran {
    std::optional<trix::Exit> exit;
    std::string out;
};

// A whole build from scratch, on a small machine, by default.
Ran sh(const std::string &script, const std::string &dir,
       std::chrono::minutes wait = std::chrono::minutes(30))
{
    // All of a whole suite's output, for the report of a failure.
    trix::Process p("bash", {"-c", "cd " + quoted(dir) + " && { " + script + "; } 2>&1"}, {},
                    64u << 20);
    auto exit = p.wait(wait);
    return {exit, p.out()};
}

bool has_line(const std::string &out, const std::string &pattern)
{
    const std::regex re(pattern);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, re)) {
            return true;
        }
    }
    return false;
}

// A copy of this checkout (what git tracks and what it would add) in a
// fresh folder named `folder`; the folder that holds it, for removal.
fs::path copy_checkout(const std::string &folder, fs::path &dir)
{
    char tmpl[] = "/tmp/tri-scripts-XXXXXX";
    if (!mkdtemp(tmpl)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return {};
    }
    dir = fs::path(tmpl) / folder;
    fs::create_directories(dir);
    auto copy = sh("git ls-files -z --cached --others --exclude-standard | "
                   "tar --null -T - -cf - | tar -xf - -C " +
                       quoted(dir.string()),
                   TRI_SOURCE_ROOT);
    EXPECT_TRUE(copy.exit && copy.exit->is_status(0)) << copy.out;
    // A checkout, as a user's is: the pipeline test copies what git tracks.
    auto init = sh("git init -q && git add -A && git -c user.name=tri -c user.email=tri@localhost "
                   "commit -q -m 'the checkout, copied'",
                   dir.string());
    EXPECT_TRUE(init.exit && init.exit->is_status(0)) << init.out;
    return tmpl;
}

class Scripts : public ::testing::TestWithParam<Checkout>
{
};

TEST_P(Scripts, ScriptWorksInTheCheckout)
{
    const auto &c = GetParam();
    fs::path dir;
    const fs::path tmpl = copy_checkout(c.folder, dir);
    ASSERT_FALSE(HasFailure());
    if (*c.prepare) {
        auto prep = sh(c.prepare, dir.string());
        ASSERT_TRUE(prep.exit && prep.exit->is_status(0)) << prep.out;
    }
    auto ran = sh(c.command, dir.string(), c.wait);
    ASSERT_TRUE(ran.exit) << c.command << " did not end in " << c.wait.count() << " min\n"
                          << ran.out;
    EXPECT_TRUE(ran.exit->is_status(0)) << ran.exit->describe() << "\n" << ran.out;
    EXPECT_TRUE(has_line(ran.out, c.shows)) << "no line " << c.shows << "\n" << ran.out;
    if (!HasFailure()) {
        fs::remove_all(tmpl);
    }
}

// Every test of the suite (but this group, which would start itself) in a
// checkout whose path holds blanks and letters beyond ASCII, as a user's home
// may: each tool and test that writes, quotes, preloads or parses a path
// there. A fault test passes only if its fault library was really
// preloaded; a sanitizer test only if the leak suppressions were read. Each
// count holds the shared servers' cleanup, Pool.Stop, which ctest adds to a
// run of tests that use them. scripts/run builds the judge in a tree without
// the tests and lets it judge the program.
INSTANTIATE_TEST_SUITE_P(
    Checkouts, Scripts,
    ::testing::Values(
        // The suite on 2 cores: its build, then the pipeline's and the
        // install test's builds inside it.
        Checkout{"PathWithASpace", "new user/tri-pâram ü", "", "bash scripts/test -LE scripts",
                 "100% tests passed, 0 tests failed out of [0-9]+", std::chrono::minutes(70)},
        Checkout{"NinjaBuildTree", "ninja", "cmake -G Ninja -S . -B build >/dev/null",
                 "bash scripts/test -R Keyboard.EscapeExitsWithStatus1",
                 "100% tests passed, 0 tests failed out of 2"},
        Checkout{"ConfiguredWithoutTests", "notests",
                 "cmake -S . -B build -DTRI_PARAM_TESTS=OFF >/dev/null",
                 "bash scripts/test -R Keyboard.EscapeExitsWithStatus1",
                 "100% tests passed, 0 tests failed out of 2"},
        Checkout{"ConfiguredWithSanitizers", "asan",
                 "cmake -S . -B build -DTRI_PARAM_SANITIZE=ON >/dev/null",
                 "bash scripts/test -R 'Fails.NamingTheCause/crash'",
                 "100% tests passed, 0 tests failed out of 2"},
        Checkout{"RunWithoutADisplay", "run in a checkout", "", "DISPLAY= bash scripts/run",
                 "verdict: PASS"}),
    [](const auto &info) { return std::string(info.param.name); });

// The sanitizer build of a checkout whose path holds a space.
TEST(Scripts, SanitizerRunInAPathWithASpace)
{
    fs::path dir;
    const fs::path tmpl = copy_checkout("san itizer", dir);
    ASSERT_FALSE(HasFailure());
    auto ran = sh("cmake -S . -B build-asan -DTRI_PARAM_SANITIZE=ON >/dev/null && "
                  "cmake --build build-asan -j \"$(source scripts/lib.sh && tri_jobs)\" "
                  ">/dev/null && cd build-asan && "
                  "ctest --output-on-failure --no-tests=error "
                  "-R 'Keyboard.EscapeExitsWithStatus1|Diagnostics.NullStringsPrintAMarker'",
                  dir.string());
    ASSERT_TRUE(ran.exit) << "the sanitizer run did not end";
    EXPECT_TRUE(ran.exit->is_status(0)) << ran.exit->describe() << "\n" << ran.out;
    if (!HasFailure()) {
        fs::remove_all(tmpl);
    }
}

// The sampler behind docs/testing.md's figure of the test command's memory: it
// sums what the command starts, a process that left the command's tree too,
// and ends with the command's status. Two holders of 200 MB are alive at
// once, one of them in a session of its own; the command ends them once
// the sampler has written two samples after both were ready.
TEST(Scripts, PeakMemorySumsEveryProcessTheCommandStarts)
{
    char tmpl[] = "/tmp/tri-peak-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl)) << strerror(errno);
    const std::string dir = tmpl;
    const std::string command = R"sh(
        hold='import os, sys, time
b = b"x" * 200000000
open(sys.argv[1], "w").write(str(os.getpid()))
time.sleep(300)'
        trap 'kill $(cat a b 2>/dev/null) 2>/dev/null' EXIT
        python3 -c "$hold" a &
        setsid -f python3 -c "$hold" b
        within() { for _ in $(seq 300); do eval "$1" && return; sleep 0.1; done; exit 9; }
        within '[ -s a ] && [ -s b ]'
        n=$(wc -l <samples.csv)
        within '[ "$(wc -l <samples.csv)" -ge $((n + 2)) ]'
        kill "$(cat a)" "$(cat b)"
        within '! kill -0 "$(cat b)" 2>/dev/null'
        wait
        exit 3)sh";
    auto ran = sh(quoted(std::string(TRI_SOURCE_ROOT) + "/scripts/peak-memory") +
                      " --interval 0.1 --csv samples.csv -- bash -c " + quoted(command),
                  dir);
    ASSERT_TRUE(ran.exit) << "peak-memory did not end";
    EXPECT_TRUE(ran.exit->is_status(3)) << ran.exit->describe() << "\n" << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ran.out, m, std::regex(R"(peak-memory: peak ([0-9.]+) GB RSS)")))
        << ran.out;
    EXPECT_GE(std::stod(m[1]), 0.40) << ran.out;
    EXPECT_EQ(ran.out.find("still run after it ended"), std::string::npos) << ran.out;
    if (!HasFailure()) {
        fs::remove_all(dir);
    }
}

// ---------------------------------------------------------------------------
// scripts/run in this checkout, whose build/ this suite's build made: it only
// configures and checks its two targets, then runs the program as a person
// would, on a display the test gives it.

// The checkout's build/ is this build tree, where scripts/run finds its
// program already built.
bool run_has_its_build()
{
    std::error_code ec;
    return fs::equivalent(fs::path(TRI_SOURCE_ROOT) / "build", fs::path(kArtifacts).parent_path(),
                          ec);
}

// With a display, the window opens there, and scripts/run ends with the
// program, with its status: 1 for Escape, GLUT's for a close by the window
// system; the program's lines on its output.
struct Ending {
    const char *name;
    bool escape; // else WM_DELETE_WINDOW
    int status;
    friend void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }
};

class RunOnADisplay : public ::testing::TestWithParam<Ending>
{
};

TEST_P(RunOnADisplay, EndsWithTheProgramsStatus)
{
    if (!run_has_its_build()) {
        GTEST_SKIP() << "scripts/run builds in " << TRI_SOURCE_ROOT
                     << "/build, not in this build tree";
    }
    // The program under the launcher is only its $1, which scripts/run
    // does not pass on: it runs its own build's.
    Session run({}, {},
                {"bash", "-c", "cd " + quoted(TRI_SOURCE_ROOT) + " && exec bash scripts/run",
                 "scripts/run"});
    ASSERT_TRUE(is_right(run.frame())) << run.proc().err();
    std::optional<trix::Exit> exit;
    if (GetParam().escape) {
        exit = run.escape();
    } else {
        run.x().send_delete(run.window());
        exit = run.proc().wait(kDeadline);
    }
    ASSERT_TRUE(exit) << "scripts/run did not end with the program:\n" << run.proc().err();
    EXPECT_TRUE(exit->is_status(GetParam().status)) << exit->describe() << "\n" << run.proc().err();
    EXPECT_NE(run.proc().out().find("GL_RENDERER = "), std::string::npos) << run.proc().out();
    EXPECT_EQ(run.proc().err().find("unbound variable"), std::string::npos) << run.proc().err();
}

INSTANTIATE_TEST_SUITE_P(Scripts, RunOnADisplay,
                         ::testing::Values(Ending{"Escape", true, 1},
                                           Ending{"ClosedByTheWindowSystem", false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A display no X server has, and none can take while this lives. Xlib
// tries the display's abstract socket (held here, never listened on), its
// socket file, then TCP port 6000 + 59536, which libxcb's 16 bits wrap to
// port 0, where nothing listens; -displayfd servers count up to 59535 only.
class DeadDisplay
{
  public:
    DeadDisplay()
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::string path = "/tmp/.X11-unix/X59536";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path + 1, path.data(), path.size()); // abstract: a leading NUL
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
            error_ = "cannot hold the abstract socket of :59536: " + std::string(strerror(errno));
            return;
        }
        // A server with a socket file alone would still be reached.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            error_ = "a server listens on " + path;
        }
        close(probe);
    }
    ~DeadDisplay()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    DeadDisplay(const DeadDisplay &) = delete;
    DeadDisplay &operator=(const DeadDisplay &) = delete;

    const std::string &error() const { return error_; }
    static std::string name() { return ":59536"; }

  private:
    int fd_ = -1;
    std::string error_;
};

// A display that cannot be opened: GLUT's words, the program's status 1,
// and how to run without a display.
TEST(Scripts, RunOnADeadDisplaySaysHowToRunWithout)
{
    if (!run_has_its_build()) {
        GTEST_SKIP() << "scripts/run builds in " << TRI_SOURCE_ROOT
                     << "/build, not in this build tree";
    }
    DeadDisplay dead;
    ASSERT_EQ(dead.error(), "");
    auto ran = sh("DISPLAY=" + DeadDisplay::name() + " bash scripts/run", TRI_SOURCE_ROOT);
    ASSERT_TRUE(ran.exit) << "scripts/run did not end";
    EXPECT_TRUE(ran.exit->is_status(1)) << ran.exit->describe() << "\n" << ran.out;
    EXPECT_NE(ran.out.find("failed to open display '" + DeadDisplay::name() + "'"),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("\nrun: cannot open DISPLAY=" + DeadDisplay::name() +
                           "; to run without a display, on a private Xvfb: env -u DISPLAY "
                           "bash scripts/run\n"),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("unbound variable"), std::string::npos) << ran.out;
}

// ---------------------------------------------------------------------------
// The test command's closing summary, made by its own functions (scripts/lib.sh)
// over real ctest runs of a small project: a test that passes, one that fails,
// one skipped by its exit status, a disabled one, and one whose executable is
// missing, which ctest counts as failed.

struct SummaryCase {
    const char *name;
    const char *parts; // bash, after lib.sh: the parts, on the project's tree "$fake"
    int status;
    const char *counts; // the line counting every part, before the last
    const char *last;
    std::vector<std::string> shows; // starts of lines of the summary, without their indent
    friend void PrintTo(const SummaryCase &c, std::ostream *os) { *os << c.name; }
};

class TestSummary : public ::testing::TestWithParam<SummaryCase>
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tri-summary-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl)) << strerror(errno);
        dir_ = tmpl;
        std::ofstream(dir_ / "CMakeLists.txt") << R"(cmake_minimum_required(VERSION 3.21)
project(fake NONE)
enable_testing()
add_test(NAME Good.Passes COMMAND true)
add_test(NAME Bad.Fails COMMAND sh -c "echo boom; exit 3")
add_test(NAME Skip.ByItsStatus COMMAND sh -c "exit 77")
set_tests_properties(Skip.ByItsStatus PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Off.Disabled COMMAND true)
set_tests_properties(Off.Disabled PROPERTIES DISABLED TRUE)
add_test(NAME Gone.Executable COMMAND /nonexistent/program)
)";
        auto made = sh("cmake -S . -B build", dir_.string());
        ASSERT_TRUE(made.exit && made.exit->is_status(0)) << made.out;
    }
    void TearDown() override
    {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }
    fs::path dir_;
};

TEST_P(TestSummary, EndsWithOneSummaryOfAllParts)
{
    const auto &c = GetParam();
    auto ran =
        sh("set -euo pipefail; source " + quoted(std::string(TRI_SOURCE_ROOT) + "/scripts/lib.sh") +
               "; fake=" + quoted((dir_ / "build").string()) + "; " + c.parts +
               "; st=0; tri_test_summary || st=$?; exit $st",
           dir_.string());
    ASSERT_TRUE(ran.exit) << "the summary did not end";
    EXPECT_TRUE(ran.exit->is_status(c.status)) << ran.exit->describe() << "\n" << ran.out;
    auto all = lines(ran.out);
    ASSERT_GE(all.size(), 2u) << ran.out;
    EXPECT_EQ(all.back(), c.last) << ran.out;
    // CI reads the last such line for the count, also past ctest's own
    // "N tests failed out of M" of each run.
    const std::regex plain(R"(^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$)");
    std::string counted;
    for (const auto &l : all) {
        if (std::regex_match(l, plain)) {
            counted = l;
        }
    }
    EXPECT_EQ(counted, c.counts) << ran.out;
    EXPECT_EQ(all[all.size() - 2], c.counts) << ran.out;
    std::vector<std::string> trimmed;
    for (const auto &l : all) {
        trimmed.push_back(l.substr(std::min(l.find_first_not_of(' '), l.size())));
    }
    for (const auto &want : c.shows) {
        EXPECT_TRUE(std::any_of(trimmed.begin(), trimmed.end(),
                                [&](const std::string &l) { return l.rfind(want, 0) == 0; }))
            << "no line \"" << want << "...\" in:\n"
            << ran.out;
    }
    // Every log it names is there to read.
    for (const auto &l : trimmed) {
        if (l.rfind("log: ", 0) == 0) {
            EXPECT_TRUE(fs::is_regular_file(l.substr(5))) << l << "\n" << ran.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, TestSummary,
    ::testing::Values(
        SummaryCase{"AllPassed",
                    "tri_part_ctest suite \"$fake\" -R 'Good|Skip|Off'; "
                    "tri_part_ctest scripts \"$fake\" -R Good",
                    0,
                    "summary: 2 passed, 0 failed, 2 skipped",
                    "scripts/test: passed: 1 + 1 tests, 2 skipped",
                    {"scripts/test: summary of its parts",
                     "suite:    1 passed, 0 failed, 2 skipped; tests ",
                     "scripts:  1 passed, 0 failed, 0 skipped; tests ", "exit status: 0"}},
        SummaryCase{"TestsFailed",
                    "tri_part_ctest suite \"$fake\"; tri_part_ctest scripts \"$fake\" -R Good",
                    8,
                    "summary: 2 passed, 2 failed, 2 skipped",
                    "scripts/test: FAILED: 2 of 6 tests (exit 8)",
                    {"suite:    1 passed, 2 failed, 2 skipped; tests ", "failed: Bad.Fails",
                     "failed: Gone.Executable (not run: Unable to find executable)",
                     "exit status: 8"}},
        // A build that fails (its compiler is not there), and a part that
        // needs it: the summary still comes, and says so.
        SummaryCase{"BuildFailed",
                    "tri_part_ctest suite \"$fake\" -R Good; "
                    "tri_part_build e2e \"$fake/../broken\" -DCMAKE_C_COMPILER=/nonexistent/cc || "
                    "tri_part_not_run scripts \"$fake/../broken/build.log\"",
                    1,
                    "summary: 1 passed, 0 failed, 0 skipped",
                    "scripts/test: FAILED: 0 of 1 tests; e2e did not build, scripts did not run "
                    "(exit 1)",
                    {"e2e:      its build failed (status 1); build ",
                     "scripts:  not run: the build it needs failed", "exit status: 1"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
