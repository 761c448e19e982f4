// What every end-to-end test needs: the program under test on a private
// Xvfb, its window, its first right frame, and failure reports that show the
// image.
#pragma once

// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "trix/frames.hpp"
#include "trix/xserver.hpp"

#include <X11/keysym.h>

#include <chrono>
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
inline const std::string kFaultLib = TRI_FAULT_LIB;
inline const std::string kArtifacts = TRI_ARTIFACT_DIR;
// Generous: a loaded CI machine and a sanitizer build are slow, and a test
// fails at this deadline rather than waiting for ever.
constexpr auto kDeadline = 60s;

inline trix::Clock::time_point deadline()
{
    return trix::Clock::now() + kDeadline;
}

// For runs under apitrace, whose tracer keeps allocations of its own: in a
// sanitizer build, leaks are judged by every other test.
inline Env traced(Env env = {})
{
    if (TRI_SANITIZE) {
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:exitcode=66:detect_leaks=0";
    }
    return env;
}

inline Env fault(const std::string &mode, Env env = {})
{
    env["LD_PRELOAD"] = kFaultLib;
    env["TRI_FAULT"] = mode;
    return env;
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

// Right, or a report of expected against seen per region, with the capture
// and a map of the wrong pixels saved for a look.
inline ::testing::AssertionResult is_right(const trix::Frame &frame)
{
    if (!frame.image) {
        return ::testing::AssertionFailure() << "no capture of the window";
    }
    if (frame.verdict.right) {
        return ::testing::AssertionSuccess();
    }
    auto shot = save(*frame.image, "capture");
    auto marks = save(trix::mark_wrong(*frame.image, frame.verdict), "wrong");
    return ::testing::AssertionFailure()
           << trix::describe(frame.verdict) << "capture: " << shot << "\nwrong pixels: " << marks;
}

// The program under test, on an X server of its own.
class Session
{
  public:
    // `launcher`, if given, runs the program: {"valgrind", "-q"} runs
    // "valgrind -q tri-param ARGS".
    explicit Session(const std::vector<std::string> &args = {}, Env env = {},
                     const std::vector<std::string> &launcher = {})
        : x_(server_.display()), proc_(launcher.empty() ? kProgram : launcher.front(),
                                       command(args, launcher), with_display(std::move(env)))
    {
    }

    trix::XConnection &x() { return x_; }
    trix::Process &proc() { return proc_; }
    const std::string &display() const { return server_.display(); }

    // The "First Tri" window, once viewable; 0 if it never came.
    Window window()
    {
        if (!win_) {
            win_ = x_.wait_for_window("First Tri", proc_.pid(), deadline(),
                                      [&] { return proc_.running(); });
        }
        return win_;
    }

    trix::Frame frame()
    {
        trix::Frame f;
        if (window()) {
            f = trix::wait_for_right_frame(proc_, x_, win_, deadline());
        }
        return f;
    }

    bool idle() { return window() && trix::wait_idle(proc_, x_, win_, deadline()); }

    std::optional<trix::Exit> escape()
    {
        x_.key(window(), XK_Escape);
        return proc_.wait(kDeadline);
    }

  private:
    static std::vector<std::string> command(const std::vector<std::string> &args,
                                            const std::vector<std::string> &launcher)
    {
        if (launcher.empty()) {
            return args;
        }
        std::vector<std::string> all(launcher.begin() + 1, launcher.end());
        all.push_back(kProgram);
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    Env with_display(Env env) const
    {
        env["DISPLAY"] = server_.display();
        if (TRI_SANITIZE) {
            // Sanitizer reports must not pass for the program's own status 1,
            // and leaks are judged with the driver kept mapped (see
            // fixtures/keep-driver.c).
            env.emplace("ASAN_OPTIONS", "verify_asan_link_order=0:exitcode=66:detect_leaks=1");
            env.emplace("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=66");
            env.emplace("LSAN_OPTIONS", std::string("suppressions=") + TRI_LSAN_SUPPRESSIONS +
                                            ":print_suppressions=0");
            auto &pre = env["LD_PRELOAD"];
            pre = pre.empty() ? TRI_KEEP_DRIVER_LIB : std::string(TRI_KEEP_DRIVER_LIB) + ":" + pre;
        }
        return env;
    }

    trix::Xvfb server_;
    trix::XConnection x_;
    trix::Process proc_;
    Window win_ = 0;
};

} // namespace harness
