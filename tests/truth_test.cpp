// Whether tri-param-check tells the truth: renderers that go wrong after,
// around or instead of a right frame must fail with the cause they have, and
// what the judge cannot see (other windows, other judges, odd servers) must
// never be blamed on the renderer.
#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/poll.hpp"
#include "support/pool.hpp"

#include "trix/judge.hpp"
#include "trix/process.hpp"
#include "trix/run.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;
using namespace std::chrono_literals;
using harness::kDeadline;

namespace
{

const std::string kCheck = TRI_CHECK_PATH;

struct Judged {
    trix::Exit exit;
    std::string out, err;
    json j; // null unless it printed JSON
    const json &run() const { return j["runs"][0]; }
};

// `env` is the judge's own: a test's server's DISPLAY and XAUTHORITY, as a
// user's desktop gives them.
std::unique_ptr<trix::Process> start_judge(std::vector<std::string> args,
                                           const harness::Env &env = {})
{
    args.push_back("--json");
    return std::make_unique<trix::Process>(kCheck, args, env);
}

Judged finish(trix::Process &p)
{
    Judged r;
    auto e = p.wait(kDeadline);
    if (!e) {
        ADD_FAILURE() << "tri-param-check did not end";
        return r;
    }
    r.exit = *e;
    r.out = p.out();
    r.err = p.err();
    r.j = json::parse(r.out, nullptr, false);
    if (r.j.is_discarded()) {
        r.j = nullptr;
    }
    return r;
}

Judged judge(const std::vector<std::string> &args, const harness::Env &env = {})
{
    return finish(*start_judge(args, env));
}

// The last stage judged (not one the run ended before); an empty object if
// the run judged none.
json last_stage(const Judged &r)
{
    const auto &run = r.run();
    auto it = run.find("stages");
    json last = json::object();
    if (it != run.end() && it->is_array()) {
        for (const auto &st : *it) {
            if (st.value("cause_id", "") != "not-run") {
                last = st;
            }
        }
    }
    return last;
}

// The run's verdict and cause, and what the program said, for a failure
// message; all of the output if it is not JSON.
std::string summary(const Judged &r)
{
    if (r.j.is_null()) {
        return r.exit.describe() + "\n" + r.out + r.err;
    }
    const auto &run = r.run();
    std::string s = r.exit.describe() + ": " + run.value("verdict", "") + " (" +
                    run.value("cause_id", "") + "): " + run.value("cause", "");
    for (const auto &st : run["stages"]) {
        s += "\n  " + st.value("name", "") + ": " + st.value("verdict", "") + " " +
             st.value("cause", "") +
             (st.value("note", "").empty() ? "" : " / " + st.value("note", ""));
    }
    return s + "\nstderr: " + run.value("stderr", "");
}

::testing::AssertionResult passed(const Judged &r)
{
    if (r.exit.is_status(0) && r.j.value("verdict", "") == "pass") {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << summary(r);
}

// An Xvfb the test starts itself, for what trix's servers do not offer: an
// extension left out, a server killed outright.
class BareXvfb
{
  public:
    explicit BareXvfb(const std::vector<std::string> &extra,
                      const std::string &screen = "1024x768x24")
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(strerror(errno));
        }
        std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                      "-screen",   "0",          screen,
                                      "-nolisten", "tcp",        "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            fcntl(fds[1], F_SETFD, 0);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string got;
        const auto end = trix::Clock::now() + kDeadline;
        while (got.find('\n') == std::string::npos && trix::Clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - trix::Clock::now());
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (got.find('\n') == std::string::npos) {
            kill_now();
            throw std::runtime_error("Xvfb did not name a display");
        }
        display_ = ":" + got.substr(0, got.find('\n'));
        // -noreset: without it the server resets as its last client goes,
        // and refuses the next one meanwhile. Named is then answering; the
        // first client of a test must not be the one to find out if not.
        const bool answers = harness::poll_until(
            [&] {
                Display *d = XOpenDisplay(display_.c_str());
                if (d) {
                    XCloseDisplay(d);
                }
                return d != nullptr;
            },
            kDeadline);
        if (!answers) {
            kill_now();
            throw std::runtime_error("Xvfb " + display_ + " named itself but never answered");
        }
    }
    ~BareXvfb() { kill_now(); }
    BareXvfb(const BareXvfb &) = delete;
    BareXvfb &operator=(const BareXvfb &) = delete;

    const std::string &display() const { return display_; }
    void signal(int sig) const { kill(pid_, sig); }
    void kill_now()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// Handles the events of `x` as they come until `done` or the deadline;
// false at the deadline.
bool until(trix::XConnection &x, const std::function<bool()> &done,
           const std::function<void(XEvent &)> &on_event = {}, int other_fd = -1)
{
    Display *dpy = x.get();
    const auto end = trix::Clock::now() + kDeadline;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - trix::Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (XPending(dpy) == 0) {
            pollfd fds[2] = {{x.fd(), POLLIN, 0}, {other_fd, POLLIN, 0}};
            poll(fds, other_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        }
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (on_event) {
                on_event(e);
            }
        }
        XFlush(dpy);
    }
    return true;
}

// True once a window manager handles requests as they come: a probe window
// of ours, mapped on `x` after the window manager took the root's redirect,
// has been given a frame.
bool wm_manages(trix::XConnection &x, trix::Process &wm)
{
    Display *dpy = x.get();
    const Window root = DefaultRootWindow(dpy);
    auto redirected = [&] {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, root, &a) &&
               (a.all_event_masks & SubstructureRedirectMask);
    };
    // It announces itself with properties of the root as it takes it.
    XSelectInput(dpy, root, PropertyChangeMask);
    x.sync();
    if (!until(
            x, [&] { return redirected() || !wm.running(); }, {}, wm.pidfd()) ||
        !wm.running()) {
        return false;
    }
    Window probe = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(dpy, probe, StructureNotifyMask);
    XMapWindow(dpy, probe);
    const Atom nudge = XInternAtom(dpy, "TRI_NUDGE", False);
    const long one = 1;
    bool framed = false;
    const auto end = trix::Clock::now() + kDeadline;
    while (!framed && wm.running() && trix::Clock::now() < end) {
        // Openbox takes the root before its loop runs, and a request that
        // comes in between stays unread until some other event wakes it: a
        // change to a property of the root, repeated until the probe is framed.
        XChangeProperty(dpy, root, nudge, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&one), 1);
        XFlush(dpy);
        pollfd fds[2] = {{x.fd(), POLLIN, 0}, {wm.pidfd(), POLLIN, 0}};
        poll(fds, 2, 50);
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            framed = framed || (e.type == ReparentNotify && e.xreparent.window == probe);
        }
    }
    XDestroyWindow(dpy, probe);
    x.sync();
    return framed;
}

// --- Faulty renderers ---------------------------------------------------------

struct Fault {
    const char *mode;
    std::vector<std::string> args;
    const char *verdict;
    const char *cause_id; // "" for any
    const char *cause;    // a part of the cause; "" for any
    const char *stage;    // the stage it fails in; "" for either
    friend void PrintTo(const Fault &f, std::ostream *os) { *os << f.mode; }
};

class Faulty : public ::testing::TestWithParam<Fault>
{
};

TEST_P(Faulty, FailsWithItsCause)
{
    const auto &f = GetParam();
    auto r = judge(pool::judge_args(harness::with_fault(f.mode, f.args)));
    ASSERT_TRUE(r.exit.is_status(1)) << summary(r);
    const auto &run = r.run();
    EXPECT_EQ(run.value("verdict", ""), f.verdict) << summary(r);
    if (*f.cause_id) {
        EXPECT_EQ(run.value("cause_id", ""), f.cause_id) << run.value("cause", "");
    }
    EXPECT_NE(run.value("cause", "").find(f.cause), std::string::npos) << run.value("cause", "");
    if (*f.stage) {
        EXPECT_EQ(last_stage(r).value("name", ""), f.stage);
    }
    // A frame that did not stand is not counted as a right one.
    EXPECT_TRUE(last_stage(r).value("right_frame_ms", json()).is_null()) << summary(r);
}

const std::vector<std::string> kLate{"--env", "TRI_FAULT_AFTER_MS=300", "--hold", "600"};

// crack-at-split, stray-pixels and misplaced are the judge's own cause ids;
// the rest are the run's.
INSTANTIATE_TEST_SUITE_P(
    Classes, Faulty,
    ::testing::Values(
        Fault{"die-after-frame", {}, "crash", "crashed", "killed by signal 11", "first frame"},
        Fault{"exit-after-frame", {}, "fail", "early-exit", "exit status 0", "first frame"},
        // Black before the flush returns: the program was never idle on the right frame.
        Fault{"overdraw", {}, "fail", "", "", "first frame"},
        // Late enough that a busy machine has judged the first frame by then.
        Fault{"late-black", kLate, "fail", "changed-after-complete", "", "first frame"},
        // Black for 30 ms while the program idles, then right again.
        Fault{"late-flicker", kLate, "fail", "changed-after-complete", "", "first frame"},
        // Taken from view with nothing drawn: no damage, but a change all the same.
        Fault{"late-unmap", kLate, "fail", "changed-after-complete", "", "first frame"},
        // A 1-px resize: no frame may pass on the pixels of the one before.
        Fault{"black-later-frames", {"--size", "251x250"}, "fail", "", "", ""},
        Fault{"crack", {}, "fail", "crack-at-split", "", "first frame"},
        // With no window manager, nothing but the program chose that size.
        Fault{"small-window", {}, "fail", "wrong-window-size", "120x120", "first frame"},
        Fault{"stray-pixel", {}, "fail", "stray-pixels", "(187, 162)", "first frame"},
        // Drawn to the size before, then a redraw the program would not
        // have drawn alone. (Under a window manager the program may draw
        // again at once of its own accord, which a person sees too.)
        Fault{"stale-after-resize",
              {"--size", "400x300"},
              "fail",
              "",
              "pixels were never drawn",
              "resized to 400x300"},
        Fault{"frozen-viewport",
              {"--size", "400x300"},
              "fail",
              "misplaced",
              "",
              "resized to 400x300"}),
    [](const auto &info) { return harness::case_name(info.param.mode); });

// --- Frames of the program's own accord -------------------------------------

// Drivers that get the first frame (or the first after a resize) wrong and
// later ones right, and drivers that present after the program's flush has
// returned: the judge looks at what the program drew first, never at a
// redraw of its own asking, and waits for a present that comes late.
struct OwnFrame {
    const char *name;
    const char *mode;
    std::vector<std::string> args;
    const char *verdict;
    const char *stage; // the last stage judged
    friend void PrintTo(const OwnFrame &f, std::ostream *os) { *os << f.name; }
};

const std::vector<OwnFrame> kOwnFrames{
    {"firstframewrong", "first-frame-wrong", {}, "fail", "first frame"},
    {"corrected100ms",
     "corrects-later",
     {"--env", "TRI_FAULT_AFTER_MS=100"},
     "fail",
     "first frame"},
    {"corrected1s", "corrects-later", {"--env", "TRI_FAULT_AFTER_MS=1000"}, "fail", "first frame"},
    {"resizeframewrong", "resize-frame-wrong", {"--size", "400x300"}, "fail", "resized to 400x300"},
    {"present10ms", "late-present", {"--env", "TRI_FAULT_AFTER_MS=10"}, "pass", "first frame"},
    {"present50ms", "late-present", {"--env", "TRI_FAULT_AFTER_MS=50"}, "pass", "first frame"},
    {"present50msresized",
     "late-present",
     {"--env", "TRI_FAULT_AFTER_MS=50", "--size", "400x300"},
     "pass",
     "resized to 400x300"},
    {"twoparts20ms", "split-present", {"--env", "TRI_FAULT_AFTER_MS=20"}, "pass", "first frame"},
    // Longer than the hold: only the thread at work tells that a frame is coming.
    {"busythread", "busy-present", {"--env", "TRI_FAULT_AFTER_MS=300"}, "pass", "first frame"},
};

std::string own_frame_name(const ::testing::TestParamInfo<OwnFrame> &info)
{
    return info.param.name;
}

class OwnAccord : public ::testing::TestWithParam<OwnFrame>
{
};

TEST_P(OwnAccord, OnAPrivateServer)
{
    const auto &f = GetParam();
    // A shared server has no window manager either.
    auto r = judge(pool::judge_args(harness::with_fault(f.mode, f.args)));
    EXPECT_EQ(r.run().value("verdict", ""), f.verdict) << summary(r);
    EXPECT_TRUE(r.exit.is_status(std::string(f.verdict) == "pass" ? 0 : 1)) << summary(r);
    EXPECT_EQ(last_stage(r).value("name", ""), f.stage) << summary(r);
    EXPECT_TRUE(r.run().value("judge_mapped_window", false)) << summary(r);
    for (const auto &st : r.run()["stages"]) {
        EXPECT_FALSE(st.value("redraw", true)) << summary(r);
    }
}

// Openbox maps the window and often makes the program draw again at once:
// a wrong first frame must never pass, and the right ones still do.
TEST_P(OwnAccord, UnderAWindowManager)
{
    const auto &f = GetParam();
    auto server = trix::start_server("xvfb", {400, 300}, 24, kDeadline);
    trix::XConnection x(server->display(), server->xauthority());
    trix::Process wm("openbox", {"--sm-disable"}, server->client_env());
    ASSERT_TRUE(wm_manages(x, wm)) << "openbox did not start: " << wm.err();
    auto args = f.args;
    args.insert(args.end(), {"--display", server->display()});
    auto r = judge(harness::with_fault(f.mode, args), server->client_env());
    EXPECT_EQ(r.run().value("verdict", ""), f.verdict) << summary(r);
    EXPECT_FALSE(r.run().value("judge_mapped_window", true)) << summary(r);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OwnAccord, ::testing::ValuesIn(kOwnFrames), own_frame_name);

// Before the program presents anything its window shows what lies beneath:
// here a right "First Tri" at the same place.
TEST(Stale, NothingPresentedOverARightWindowBeneath)
{
    auto server = pool::user_display(harness::kWindow, kDeadline);
    trix::RunOptions o;
    o.program = TRI_PARAM_PATH;
    o.timeout = kDeadline;
    o.accept_redraw = true; // only the window beneath, not how it was seen
    trix::Run right(o, server.get());
    ASSERT_TRUE(right.window(right.deadline()));
    auto f = right.frame(right.deadline());
    ASSERT_TRUE(f.final && f.image && trix::judge(*f.image).right);

    auto r = judge(harness::with_fault("no-present", {"--display", server->display()}),
                   server->client_env());
    EXPECT_TRUE(r.exit.is_status(1)) << summary(r);
    EXPECT_EQ(r.run().value("cause_id", ""), "nothing-presented") << summary(r);
    EXPECT_TRUE(right.proc().running());
}

// --- Displays -----------------------------------------------------------------

struct Managed {
    const char *fault; // "" for the right program
    const char *size;
    const char *verdict;
    const char *stage; // the last stage judged; "" for the resize
    friend void PrintTo(const Managed &m, std::ostream *os) { *os << m.fault << " " << m.size; }
};

class UnderAWindowManager : public ::testing::TestWithParam<Managed>
{
};

// A reparenting window manager answers a resize in its own time: the stage
// must wait for it, and for a frame drawn at the new size.
TEST_P(UnderAWindowManager, TheResizeStageJudgesTheNewSize)
{
    const auto &m = GetParam();
    auto server = trix::start_server("xvfb", {400, 300}, 24, kDeadline);
    trix::XConnection x(server->display(), server->xauthority());
    trix::Process wm("openbox", {"--sm-disable"}, server->client_env());
    ASSERT_TRUE(wm_manages(x, wm)) << "openbox did not start: " << wm.err();

    std::vector<std::string> args{"--display", server->display(), "--size", m.size};
    if (std::string(m.fault) == "late-flicker") {
        args.insert(args.end(), kLate.begin(), kLate.end());
    }
    auto r = judge(harness::with_fault(m.fault, args), server->client_env());
    EXPECT_EQ(r.run().value("verdict", ""), m.verdict) << summary(r);
    EXPECT_EQ(last_stage(r).value("name", ""),
              *m.stage ? std::string(m.stage) : std::string("resized to ") + m.size)
        << summary(r);
    EXPECT_TRUE(wm.running());
}

// The flicker in a frame of the window manager's, away from the origin.
INSTANTIATE_TEST_SUITE_P(Openbox, UnderAWindowManager,
                         ::testing::Values(Managed{"", "400x200", "pass", ""},
                                           Managed{"frozen-viewport", "400x300", "fail", ""},
                                           Managed{"late-flicker", "400x200", "fail",
                                                   "first frame"}),
                         [](const auto &info) { return harness::case_name(info.param.fault); });

// A pop-up menu of another client: an override-redirect window kept above
// the program's, holding the keyboard, so only a key sent to the program's
// own window reaches it.
TEST(Displays, CoveredByAnotherClientsMenu)
{
    auto server = pool::user_display(harness::kWindow, kDeadline);
    trix::XConnection x(server->display(), server->xauthority());
    Display *dpy = x.get();
    const Window root = DefaultRootWindow(dpy);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xff0000;
    Window cover = XCreateWindow(dpy, root, 0, 0, 300, 300, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XMapRaised(dpy, cover);
    x.sync();
    ASSERT_EQ(XGrabKeyboard(dpy, cover, False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);

    auto p = start_judge({"--display", server->display(), "--size", "280x260", "--timeout", "5"},
                         server->client_env());
    int covered = 0; // times the program's window was seen beneath the cover
    until(
        x, [&] { return !p->running(); },
        [&](XEvent &e) {
            Window w = e.type == MapNotify         ? e.xmap.window
                       : e.type == ConfigureNotify ? e.xconfigure.window
                                                   : 0;
            if (!w || w == cover) {
                return;
            }
            XRaiseWindow(dpy, cover);
            Window r, parent, *kids = nullptr;
            unsigned n = 0;
            if (XQueryTree(dpy, root, &r, &parent, &kids, &n) && n && kids[n - 1] == cover &&
                x.title(w) == trix::kWindowTitle) {
                ++covered;
            }
            if (kids) {
                XFree(kids);
            }
        },
        p->pidfd());
    auto res = finish(*p);
    EXPECT_TRUE(passed(res));
    EXPECT_GT(covered, 0) << "the cover was never seen above the program's window";
}

// A window that never shows: the judge blames the program only when the
// program is what keeps it from view.
struct Unshown {
    const char *fault;
    bool wm; // a window manager that never maps what it is asked to map
    const char *verdict, *cause_id;
    friend void PrintTo(const Unshown &u, std::ostream *os) { *os << u.fault << " " << u.wm; }
};

class NeverShown : public ::testing::TestWithParam<Unshown>
{
};

TEST_P(NeverShown, IsBlamedOnWhatKeptItFromView)
{
    const auto &u = GetParam();
    auto server = pool::user_display(harness::kWindow, kDeadline);
    trix::XConnection x(server->display(), server->xauthority());
    if (u.wm) {
        XSelectInput(x.get(), DefaultRootWindow(x.get()), SubstructureRedirectMask);
    }
    x.sync();
    auto r = judge(harness::with_fault(u.fault, {"--display", server->display(), "--timeout", "2"}),
                   server->client_env());
    EXPECT_EQ(r.run().value("verdict", ""), u.verdict) << summary(r);
    EXPECT_EQ(r.run().value("cause_id", ""), u.cause_id) << summary(r);
    EXPECT_TRUE(r.exit.is_status(std::string(u.verdict) == "error" ? 2 : 1)) << summary(r);
}

INSTANTIATE_TEST_SUITE_P(
    Displays, NeverShown,
    ::testing::Values(Unshown{"", true, "error", "not-shown"},         // waits for its map
                      Unshown{"hang-at-map", true, "timeout", "hung"}, // stuck, not waiting
                      Unshown{"no-map", false, "timeout", "hung"}),    // never asked
    [](const auto &info) {
        return harness::case_name(info.param.fault) + (info.param.wm ? "UnderAWindowManager" : "");
    });

struct Depth {
    int depth;
    std::vector<int> bits; // red, green, blue
    friend void PrintTo(const Depth &d, std::ostream *os) { *os << d.depth; }
};

class Depths : public ::testing::TestWithParam<Depth>
{
};

TEST_P(Depths, PassWithEachChannelsOwnPrecision)
{
    auto r = judge(harness::no_hold({"--depth", std::to_string(GetParam().depth)}));
    ASSERT_TRUE(passed(r));
    EXPECT_EQ(r.run()["stages"][0]["bits_per_channel"], json(GetParam().bits));
}

INSTANTIATE_TEST_SUITE_P(Servers, Depths,
                         ::testing::Values(Depth{16, {5, 6, 5}}, Depth{30, {10, 10, 10}}),
                         [](const auto &info) { return std::to_string(info.param.depth); });

// Every window opens at 0,0: each judge must see and end its own.
TEST(Displays, FourJudgesAtOnce)
{
    auto server = pool::user_display(harness::kWindow, kDeadline);
    std::vector<std::unique_ptr<trix::Process>> judges;
    for (int i = 0; i < 4; ++i) {
        judges.push_back(start_judge({"--display", server->display()}, server->client_env()));
    }
    for (auto &p : judges) {
        auto r = finish(*p);
        EXPECT_TRUE(passed(r));
        EXPECT_EQ(r.run()["exit"]["status"], 1) << "not ended by its own Escape: " << summary(r);
    }
}

// Another "First Tri" (a wrong one) opens while the judge holds its frame.
TEST(Displays, AnotherFirstTriOpenedDuringTheRun)
{
    auto server = pool::user_display(harness::kWindow, kDeadline);
    auto p = start_judge({"--display", server->display(), "--hold", "1000"}, server->client_env());
    trix::RunOptions o;
    o.program = TRI_PARAM_PATH;
    o.env = harness::fault("no-enable");
    o.timeout = kDeadline;
    trix::Run other(o, server.get());
    ASSERT_TRUE(other.window(other.deadline()));
    EXPECT_TRUE(p->running()) << "the other window came after the run";
    EXPECT_TRUE(passed(finish(*p)));
    EXPECT_TRUE(other.proc().running()) << "the judge ended the other program";
}

// Half of the window lies off the screen: what the program drew there is
// still the program's to answer for.
TEST(Displays, ScreenSmallerThanTheWindow)
{
    BareXvfb server({}, "640x480x24");
    auto r = judge(harness::no_hold({"--display", server.display(), "--size", "1500x1100"}));
    EXPECT_TRUE(passed(r));
    r = judge(harness::with_fault("frozen-viewport",
                                  {"--display", server.display(), "--size", "700x200"}));
    EXPECT_EQ(r.run().value("verdict", ""), "fail") << summary(r);
}

struct SizeCase {
    const char *size;
    int status;
    const char *cause_id; // "" when no JSON is printed (bad arguments)
    friend void PrintTo(const SizeCase &s, std::ostream *os) { *os << s.size; }
};

class Sizes : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(Sizes, OnAPrivateServer)
{
    const auto &s = GetParam();
    auto r = judge(harness::no_hold({"--size", s.size}));
    ASSERT_TRUE(r.exit.is_status(s.status)) << summary(r);
    if (s.status == 0) {
        EXPECT_EQ(last_stage(r).value("name", ""), std::string("resized to ") + s.size);
    } else if (*s.cause_id) {
        EXPECT_EQ(r.run().value("cause_id", ""), s.cause_id) << summary(r);
        EXPECT_FALSE(r.run().value("cause", "").empty());
    } else {
        EXPECT_NE(r.err.find("--size"), std::string::npos) << r.err;
    }
}

// Beyond the default 1024x768 screen; beyond what X can have; too small to
// tell the triangles apart (the judge's too-small).
INSTANTIATE_TEST_SUITE_P(Asked, Sizes,
                         ::testing::Values(SizeCase{"1500x1100", 0, ""},
                                           SizeCase{"40000x10", 2, ""},
                                           SizeCase{"3x3", 2, "too-small"}),
                         [](const auto &info) { return std::string(info.param.size); });

// --- The check's own failures (status 2) --------------------------------------

TEST(CannotJudge, ServerLostMidRun)
{
    BareXvfb server({});
    auto x = std::make_unique<trix::XConnection>(server.display());
    XSelectInput(x->get(), DefaultRootWindow(x->get()), SubstructureNotifyMask);
    x->sync();
    // The program hangs in its first flush: the judge waits for it.
    auto p = start_judge(
        harness::with_fault("hang", {"--display", server.display(), "--timeout", "20"}));
    ASSERT_TRUE(
        until(*x, [&] { return !x->find_windows(trix::kWindowTitle).empty() || !p->running(); }));
    ASSERT_TRUE(p->running());
    x.reset();
    server.kill_now();
    auto r = finish(*p);
    EXPECT_TRUE(r.exit.is_status(2)) << summary(r);
    ASSERT_FALSE(r.j.is_null()) << "no JSON: " << r.out;
    EXPECT_EQ(r.run().value("cause_id", ""), "x-server-lost") << summary(r);
}

// A program that takes only keys a person presses: on its private server the
// judge presses a real one; on a display it does not own it can only send
// one, and says so when the program does not take it.
TEST(Escape, ARealKeyOnAPrivateServer)
{
    EXPECT_TRUE(passed(judge(harness::with_fault("ignore-synthetic", harness::no_hold({})))));
}

TEST(Escape, NotTakenOnADisplayTheJudgeDoesNotOwn)
{
    BareXvfb server({});
    auto r = judge(
        harness::with_fault("ignore-synthetic", {"--display", server.display(), "--timeout", "2"}));
    EXPECT_TRUE(r.exit.is_status(2)) << summary(r);
    EXPECT_EQ(r.run().value("cause_id", ""), "escape-not-taken") << summary(r);
}

// Displays on which the judge cannot tell what it must: exit status 2, never
// a verdict on the renderer.
struct Unjudgeable {
    const char *name;
    std::vector<std::string> server; // Xvfb's extra arguments
    bool tcp;                        // judge through localhost:N
    const char *cause_id;
    friend void PrintTo(const Unjudgeable &u, std::ostream *os) { *os << u.name; }
};

class CannotJudgeOn : public ::testing::TestWithParam<Unjudgeable>
{
};

TEST_P(CannotJudgeOn, SaysWhy)
{
    const auto &u = GetParam();
    BareXvfb server(u.server);
    const std::string display = (u.tcp ? "localhost" : "") + server.display();
    auto r = judge({"--display", display, "--timeout", "10"});
    EXPECT_TRUE(r.exit.is_status(2)) << summary(r);
    EXPECT_EQ(r.run().value("cause_id", ""), u.cause_id) << summary(r);
}

INSTANTIATE_TEST_SUITE_P(
    Displays, CannotJudgeOn,
    ::testing::Values(Unjudgeable{"noglx", {"-extension", "GLX"}, false, "no-glx"},
                      // A flicker undone inside the hold would go unseen.
                      Unjudgeable{"nodamage", {"-extension", "DAMAGE"}, false, "no-damage"},
                      // X-Resource names no process for a TCP client.
                      Unjudgeable{"tcp", {"-listen", "tcp"}, true, "window-unattributable"}),
    [](const auto &info) { return std::string(info.param.name); });

// A server stopped mid-hold and never continued: Xlib would wait for its
// reply for ever; the judge gives up within moments of its deadline.
TEST(CannotJudge, ServerStoppedMidHold)
{
    BareXvfb server({});
    trix::XConnection x(server.display());
    XSelectInput(x.get(), DefaultRootWindow(x.get()), SubstructureNotifyMask);
    x.sync();
    const auto started = trix::Clock::now();
    auto p = start_judge({"--display", server.display(), "--timeout", "4", "--hold", "60000"});
    ASSERT_TRUE(
        until(x, [&] { return !x.find_windows(trix::kWindowTitle).empty() || !p->running(); }));
    ASSERT_TRUE(p->running());
    server.signal(SIGSTOP);
    auto r = finish(*p);
    const auto took = trix::Clock::now() - started;
    server.signal(SIGCONT);
    EXPECT_TRUE(r.exit.is_status(2)) << summary(r);
    EXPECT_EQ(r.run().value("cause_id", ""), "x-server-unresponsive") << summary(r);
    EXPECT_LT(took, 4s + 3s) << "the judge waited on past its deadline";
}

} // namespace
