// What every end-to-end test needs: the program under test on a private
// X server, its window, a finished frame, and failure reports that show the
// image.
#pragma once

// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

// Xlib before the headers that name trix::Status, which take its macro away.
#include "trix/xwindow.hpp"

#include <X11/keysym.h>

#include "trix/judge.hpp"
#include "trix/run.hpp"
#include "trix/shell.hpp"

#include "support/pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace harness
{

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

inline const std::string kProgram = TRI_PARAM_PATH;
// The window as the program opens it.
inline constexpr trix::Size kWindow{trix::scene::width, trix::scene::height};
inline const std::string kArtifacts = TRI_ARTIFACT_DIR;
// Generous: a loaded CI machine and a sanitizer build are slow, and a test
// fails at this deadline rather than waiting for ever.
constexpr auto kDeadline = 60s;

inline trix::Clock::time_point deadline()
{
    return trix::Clock::now() + kDeadline;
}

// The suite runs its programs with few of llvmpipe's rasteriser threads
// (LP_NUM_THREADS, set for every test in tests/CMakeLists.txt). A test about
// the renderer as a user has it runs with the machine's own count while one
// of these lives: the programs it starts inherit the test's environment.
class MachineRasteriserThreads
{
  public:
    MachineRasteriserThreads()
    {
        if (const char *v = getenv("LP_NUM_THREADS")) {
            saved_ = v;
            unsetenv("LP_NUM_THREADS");
        }
    }
    ~MachineRasteriserThreads()
    {
        if (saved_) {
            setenv("LP_NUM_THREADS", saved_->c_str(), 1);
        }
    }
    MachineRasteriserThreads(const MachineRasteriserThreads &) = delete;
    MachineRasteriserThreads &operator=(const MachineRasteriserThreads &) = delete;

  private:
    std::optional<std::string> saved_;
};

// For runs under apitrace, whose tracer keeps allocations of its own: in a
// sanitizer build, leaks are judged by every other test.
inline Env traced(Env env = {})
{
    if (TRI_SANITIZE) {
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:exitcode=66:detect_leaks=0";
    }
    return env;
}

// LD_PRELOAD splits at spaces and colons, so a library in a checkout whose
// path holds either is preloaded by name and found through LD_LIBRARY_PATH.
inline void preload(Env &env, const std::string &name)
{
    auto &pre = env["LD_PRELOAD"];
    pre = pre.empty() ? name : name + ":" + pre;
    auto &path = env["LD_LIBRARY_PATH"];
    if (path.rfind(TRI_TEST_LIB_DIR, 0) != 0) {
        const char *old = getenv("LD_LIBRARY_PATH");
        path = std::string(TRI_TEST_LIB_DIR) + (old && *old ? std::string(":") + old : "");
    }
}

inline Env fault(const std::string &mode, Env env = {})
{
    preload(env, TRI_FAULT_LIB_NAME);
    env["TRI_FAULT"] = mode;
    return env;
}

// The same settings as the judge's --env options.
inline std::vector<std::string> env_args(const Env &env)
{
    std::vector<std::string> out;
    for (const auto &[name, value] : env) {
        out.insert(out.end(), {"--env", name + "=" + value});
    }
    return out;
}

// The settings `env` as a line of a matrix's cases file (and a shell) reads
// them: " NAME=VALUE" each, the value quoted where it must be (a checkout's
// path may hold a blank).
inline std::string case_env(const Env &env)
{
    std::string out;
    for (const auto &[name, value] : env) {
        out += " " + name + "=" + trix::shell_quote(value);
    }
    return out;
}

// The judge's arguments `args` with the fault `mode` (none if empty) in the
// program's environment.
inline std::vector<std::string> with_fault(const std::string &mode,
                                           std::vector<std::string> args = {})
{
    if (!mode.empty()) {
        auto env = env_args(fault(mode));
        args.insert(args.end(), env.begin(), env.end());
    }
    return args;
}

// The judge's arguments `args` with no hold after each right frame, for a
// test the hold is not what it is about (the judge's own options, before any
// "--" and the program's).
inline std::vector<std::string> no_hold(std::vector<std::string> args)
{
    args.insert(std::find(args.begin(), args.end(), "--"), {"--hold", "0"});
    return args;
}

// A test case's name for a fault: "right" for none, without its dashes.
inline std::string case_name(const std::string &fault)
{
    std::string name = fault.empty() ? "right" : fault;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// Saves an image under the artifacts folder, named after the current test.
inline std::string save(const trix::Image &image, const std::string &what)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + what;
    for (char &c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    std::string path = kArtifacts + "/" + name + ".png";
    trix::write_png(image, path);
    return path;
}

// A finished frame and the judge's verdict on it.
struct Judged {
    std::optional<trix::Image> image;
    trix::Verdict verdict;
    bool final = false;
};

// Right, or a report of expected against seen per region, with the capture
// and a map of the wrong pixels saved for a look.
inline ::testing::AssertionResult is_right(const Judged &frame)
{
    if (!frame.image) {
        return ::testing::AssertionFailure() << "no capture of the window";
    }
    if (!frame.final) {
        return ::testing::AssertionFailure()
               << "the program did not finish a frame; last seen:\n"
               << trix::describe(frame.verdict) << "capture: " << save(*frame.image, "capture");
    }
    if (frame.verdict.right) {
        return ::testing::AssertionSuccess();
    }
    auto shot = save(*frame.image, "capture");
    auto marks = save(trix::mark_wrong(*frame.image, frame.verdict), "wrong");
    return ::testing::AssertionFailure()
           << trix::describe(frame.verdict) << "capture: " << shot << "\nwrong pixels: " << marks;
}

// The program under test, on an X server of its own (or `shared`, or the
// suite's shared server where the test's executable asks ctest for one: no
// test of the program is about a fresh server): the library's run sequence
// with the suite's deadline and sanitizer settings.
class Session
{
  public:
    // `launcher`, if given, runs the program: {"valgrind", "-q"} runs
    // "valgrind -q tri-param ARGS".
    explicit Session(const std::vector<std::string> &args = {}, Env env = {},
                     const std::vector<std::string> &launcher = {}, trix::Server *shared = nullptr)
        : run_(options(args, std::move(env), launcher), shared ? shared : pool::lent_server())
    {
    }

    trix::Run &run() { return run_; }
    trix::XConnection &x() { return run_.x(); }
    trix::Process &proc() { return run_.proc(); }
    const std::string &display() const { return run_.display(); }

    // The program's own "First Tri" window, once viewable; 0 if it never came.
    Window window()
    {
        if (!run_.window()) {
            run_.window(deadline());
        }
        return run_.window();
    }

    // A finished frame, judged.
    Judged frame()
    {
        Judged j;
        if (window()) {
            auto f = run_.frame(deadline());
            j.final = f.final;
            j.image = std::move(f.image);
            if (j.image) {
                j.verdict = trix::judge(*j.image);
            }
        }
        return j;
    }

    bool idle() { return window() && run_.settle(deadline()); }

    // A real key press through XTest, as a person's reaches the program.
    std::optional<trix::Exit> escape()
    {
        x().key(window(), XK_Escape);
        return proc().wait(kDeadline);
    }

  private:
    static trix::RunOptions options(const std::vector<std::string> &args, Env env,
                                    const std::vector<std::string> &launcher)
    {
        trix::RunOptions o;
        o.program = kProgram;
        o.args = args;
        o.launcher = launcher;
        o.timeout = kDeadline;
        // The program's tests wait on it in ways of their own; whether the
        // judge sees the first frame is the judge's tests' business.
        o.accept_redraw = true;
        if (TRI_SANITIZE) {
            // Sanitizer reports must not pass for the program's own status 1,
            // and leaks are judged with the driver kept mapped (see
            // fixtures/keep-driver.c).
            env.emplace("ASAN_OPTIONS", "verify_asan_link_order=0:exitcode=66:detect_leaks=1");
            env.emplace("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=66");
            // Quoted: the path may hold spaces.
            env.emplace("LSAN_OPTIONS", std::string("suppressions=\"") + TRI_LSAN_SUPPRESSIONS +
                                            "\":print_suppressions=0");
            preload(env, TRI_KEEP_DRIVER_NAME);
        }
        o.env = std::move(env);
        return o;
    }

    trix::Run run_;
};

} // namespace harness
