// The scripts wherever a checkout lands: each case copies this checkout
// into a fresh folder, sets up what a user may have there, and runs
// scripts/test on one test that only passes when the setting is honoured, or
// scripts/run as a user does first.
#include "support/harness.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

using namespace harness;
namespace fs = std::filesystem;

namespace
{

struct Checkout {
    const char *name;
    const char *folder;  // the checkout's folder name
    const char *prepare; // shell commands run in the checkout first
    const char *command; // the script, as a user types it
    const char *shows;   // a line of its output that only a success gives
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

Ran sh(const std::string &script, const std::string &dir)
{
    trix::Process p("bash", {"-c", "cd " + quoted(dir) + " && { " + script + "; } 2>&1"});
    // A whole build from scratch, on a small machine.
    auto exit = p.wait(std::chrono::minutes(30));
    return {exit, p.out()};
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
    auto ran = sh(c.command, dir.string());
    ASSERT_TRUE(ran.exit) << c.command << " did not end";
    EXPECT_TRUE(ran.exit->is_status(0)) << ran.exit->describe() << "\n" << ran.out;
    EXPECT_NE(ran.out.find(std::string("\n") + c.shows + "\n"), std::string::npos) << ran.out;
    if (!HasFailure()) {
        fs::remove_all(tmpl);
    }
}

// A fault test passes only if its fault library was really preloaded; a
// sanitizer test only if the leak suppressions were read. Each count holds
// the shared servers' cleanup, Pool.Stop, which ctest adds to a run of tests
// that use them. scripts/run builds
// the judge in a tree without the tests and lets it judge the program.
INSTANTIATE_TEST_SUITE_P(
    Checkouts, Scripts,
    ::testing::Values(
        Checkout{"PathWithASpace", "a checkout", "",
                 "bash scripts/test -R 'Fails.NamingTheCause/crash|Diagnostics.ThreeLinesInOrder'",
                 "100% tests passed, 0 tests failed out of 3"},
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

} // namespace
