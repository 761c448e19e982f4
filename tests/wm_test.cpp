// The judge on the desktops people use: real window managers from Debian,
// each started by the test on an Xvfb of its own. Tiling (i3), full screen
// (matchbox), stacking that places windows (fluxbox) and compositing (xfwm4).
// A right program passes, or the judge says (exit status 2) what the window
// manager did; a wrong renderer never passes; a resize, a retitle or another
// judge's window is never blamed on the renderer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/harness.hpp"

#include "trix/process.hpp"
#include "trix/run.hpp"
#include "trix/xserver.hpp"
#include "trix/xwindow.hpp"

#include <X11/Xatom.h>

#include <cstdlib>
#include <memory>
#include <poll.h>
#include <unistd.h>

using json = nlohmann::json;
using namespace std::chrono_literals;
using harness::kDeadline;

namespace
{

struct Wm {
    const char *name; // its _NET_WM_NAME, which the causes give
    std::vector<std::string> command;
    friend void PrintTo(const Wm &w, std::ostream *os) { *os << w.name; }
};

const Wm kI3{"i3", {"i3", "-c", "/dev/null"}};
const Wm kMatchbox{"matchbox", {"matchbox-window-manager", "-use_titlebar", "no"}};
const Wm kFluxbox{"Fluxbox", {"fluxbox"}};
// Xfwm4 reads its settings over D-Bus: a session bus of its own, which ends with it.
const Wm kXfwm4{"Xfwm4", {"dbus-run-session", "--", "xfwm4", "--compositor=on"}};

// A folder of the test's own for a window manager's settings (fluxbox writes
// ~/.fluxbox), removed with it.
class TempHome
{
  public:
    TempHome()
    {
        char tmpl[] = "/tmp/tri-wm-home-XXXXXX";
        if (!mkdtemp(tmpl)) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TempHome()
    {
        if (!path_.empty()) {
            std::system(("rm -rf '" + path_ + "'").c_str());
        }
    }
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// An Xvfb of the test's own, and a connection to it.
struct Desktop {
    std::unique_ptr<trix::Server> server = trix::start_server("xvfb", {1024, 768}, 24, kDeadline);
    trix::XConnection x{server->display(), server->xauthority()};
    TempHome home;
    std::unique_ptr<trix::Process> wm;

    harness::Env env() const { return server->client_env(); }

    // Starts the window manager; with `wait`, until it manages windows.
    ::testing::AssertionResult start(const Wm &w, bool wait = true)
    {
        auto e = env();
        e["HOME"] = home.path();
        e["NO_AT_BRIDGE"] = "1"; // no accessibility bus left behind
        std::vector<std::string> args(w.command.begin() + 1, w.command.end());
        wm = std::make_unique<trix::Process>(w.command.front(), args, e);
        if (wait && !manages()) {
            return ::testing::AssertionFailure()
                   << w.name << " did not start managing windows: " << wm->err();
        }
        return ::testing::AssertionSuccess();
    }

    // True once the window manager has shown a probe window of ours: it
    // holds the root's redirect and answers a map. Openbox and others leave
    // a request that came while they started unread until another event
    // comes: a property of the root is changed until the probe shows.
    bool manages()
    {
        Display *dpy = x.get();
        const Window root = DefaultRootWindow(dpy);
        Window probe = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
        XSelectInput(dpy, probe, StructureNotifyMask);
        const Atom nudge = XInternAtom(dpy, "TRI_NUDGE", False);
        const long one = 1;
        bool mapped = false, asked = false;
        const auto end = trix::Clock::now() + kDeadline;
        while (!mapped && wm->running() && trix::Clock::now() < end) {
            XWindowAttributes a;
            if (!asked && XGetWindowAttributes(dpy, root, &a) &&
                (a.all_event_masks & SubstructureRedirectMask)) {
                XMapWindow(dpy, probe);
                asked = true;
            }
            XChangeProperty(dpy, root, nudge, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(&one), 1);
            XFlush(dpy);
            pollfd fds[2] = {{x.fd(), POLLIN, 0}, {wm->pidfd(), POLLIN, 0}};
            poll(fds, 2, 50);
            while (XPending(dpy) > 0) {
                XEvent e;
                XNextEvent(dpy, &e);
                mapped = mapped || (asked && e.type == MapNotify && e.xmap.window == probe);
            }
        }
        XDestroyWindow(dpy, probe);
        x.sync();
        return mapped;
    }

    // Waits until a window titled "First Tri" is shown and, with `free`,
    // until no client holds the root's redirect (the judge is the window
    // manager until the window is shown): a window manager started then
    // takes over.
    bool shows_program(bool free = false)
    {
        Display *dpy = x.get();
        auto redirected = [&] {
            XWindowAttributes a;
            return XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &a) &&
                   (a.all_event_masks & SubstructureRedirectMask);
        };
        const auto end = trix::Clock::now() + kDeadline;
        while (trix::Clock::now() < end) {
            if (!x.find_windows(trix::kWindowTitle).empty() && !(free && redirected())) {
                return true;
            }
            usleep(10000); // no event tells of another client's window here
        }
        return false;
    }
};

struct Judged {
    trix::Exit exit;
    std::string out, err;
    json j;
    const json &run() const { return j["runs"][0]; }
    std::string verdict() const { return j.is_null() ? "" : run().value("verdict", ""); }
    std::string cause_id() const { return j.is_null() ? "" : run().value("cause_id", ""); }
    std::string cause() const { return j.is_null() ? "" : run().value("cause", ""); }
};

std::string summary(const Judged &r)
{
    std::string stages;
    if (!r.j.is_null()) {
        for (const auto &st : r.run()["stages"]) {
            stages += "\n  " + st.value("name", "") + ": " + st.value("verdict", "") + " " +
                      st.value("cause_id", "") + " " + st.value("note", "");
        }
    }
    const bool mapped = !r.j.is_null() && r.run().value("judge_mapped_window", false);
    return r.exit.describe() + ": " + r.verdict() + " (" + r.cause_id() + ") " + r.cause() +
           (mapped ? " [the judge mapped the window]" : "") + stages +
           (r.j.is_null() ? "\n" + r.out : "") + "\n" + r.err;
}

std::unique_ptr<trix::Process> start_judge(const Desktop &d, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--display", d.server->display(), "--json"});
    return std::make_unique<trix::Process>(TRI_CHECK_PATH, args, d.env());
}

Judged finish(trix::Process &p)
{
    Judged r;
    auto e = p.wait(kDeadline * 2);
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

Judged judge(const Desktop &d, const std::vector<std::string> &args)
{
    return finish(*start_judge(d, args));
}

// What a run may end with.
enum class Outcome {
    RightOrWm, // pass, or exit status 2 naming what the window manager did
    NotPass,   // a wrong renderer: fail, or exit status 2; never a pass
    Fails,     // fail, with the cause given
};

::testing::AssertionResult ended_as(const Judged &r, Outcome o, const Wm &w,
                                    const char *cause_id = "")
{
    const std::string v = r.verdict();
    const bool wm_error = r.exit.is_status(2) && v == "error" &&
                          (r.cause_id() == "wm-resized" || r.cause_id() == "frame-unseen" ||
                           r.cause_id() == "size-refused") &&
                          r.cause().find(w.name) != std::string::npos;
    bool ok = false;
    switch (o) {
    case Outcome::RightOrWm:
        ok = (v == "pass" && r.exit.is_status(0)) || wm_error;
        break;
    case Outcome::NotPass:
        ok = (v == "fail" && r.exit.is_status(1)) || (v == "error" && r.exit.is_status(2));
        break;
    case Outcome::Fails:
        ok = v == "fail" && r.exit.is_status(1) && r.cause_id() == cause_id;
        break;
    }
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << summary(r);
}

// The renderer's fault in no stage but one at a size the window manager gave
// or one asked for.
std::vector<std::string> fault(const char *mode, std::vector<std::string> args = {})
{
    return harness::with_fault(mode, std::move(args));
}

// --- The window manager running as the judge starts ------------------------

struct Case {
    const char *name;
    Wm wm;
    const char *fault; // "" for the right program
    std::vector<std::string> args;
    Outcome outcome;
    const char *cause_id; // for Outcome::Fails
    friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

class UnderEach : public ::testing::TestWithParam<Case>
{
};

TEST_P(UnderEach, EndsAsItShould)
{
    const auto &c = GetParam();
    Desktop d;
    ASSERT_TRUE(d.start(c.wm));
    auto r = judge(d, fault(c.fault, c.args));
    EXPECT_TRUE(ended_as(r, c.outcome, c.wm, c.cause_id));
    // The size asked is the size judged: no stage passes at another.
    if (!r.j.is_null()) {
        for (const auto &st : r.run()["stages"]) {
            const std::string name = st.value("name", "");
            if (name.rfind("resized to ", 0) == 0 && st.value("verdict", "") == "pass") {
                EXPECT_EQ(name, "resized to " + std::to_string(st.value("width", 0)) + "x" +
                                    std::to_string(st.value("height", 0)))
                    << summary(r);
            }
        }
    }
    EXPECT_TRUE(d.wm->running()) << c.wm.name << " ended: " << d.wm->err();
}

const std::vector<std::string> k400{"--size", "400x200"};

INSTANTIATE_TEST_SUITE_P(
    Desktops, UnderEach,
    ::testing::Values(
        // The right program.
        Case{"i3", kI3, "", {}, Outcome::RightOrWm, ""},
        Case{"i3Resized", kI3, "", k400, Outcome::RightOrWm, ""},
        Case{"matchbox", kMatchbox, "", {}, Outcome::RightOrWm, ""},
        Case{"fluxbox", kFluxbox, "", {}, Outcome::RightOrWm, ""},
        Case{"fluxboxResized", kFluxbox, "", k400, Outcome::RightOrWm, ""},
        Case{"xfwm4", kXfwm4, "", {}, Outcome::RightOrWm, ""},
        Case{"xfwm4Resized", kXfwm4, "", k400, Outcome::RightOrWm, ""},
        // A first frame drawn to the size the window was made at, then a
        // redraw the program would not have drawn alone.
        Case{"i3StaleFirstFrame", kI3, "stale-first-frame", {}, Outcome::NotPass, ""},
        Case{"matchboxStaleFirstFrame", kMatchbox, "stale-first-frame", {}, Outcome::NotPass, ""},
        // Wrong only at the size asked for: never a pass at another.
        Case{"i3WrongAt400", kI3, "wrong-at-width", k400, Outcome::NotPass, ""},
        Case{"matchboxWrongAt400", kMatchbox, "wrong-at-width", k400, Outcome::NotPass, ""},
        Case{"fluxboxWrongAt400", kFluxbox, "wrong-at-width", k400, Outcome::Fails,
             "param-change-missed"},
        Case{"xfwm4WrongAt400", kXfwm4, "wrong-at-width", k400, Outcome::Fails,
             "param-change-missed"},
        // The first frame after the resize drawn to the size before.
        Case{"fluxboxStaleAfterResize", kFluxbox, "stale-after-resize", k400, Outcome::NotPass,
             ""}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The window manager started after the window was shown ------------------

struct Late {
    const char *name;
    Wm wm;
    const char *fault;
    bool wrong_at_screen_width; // the fault's width: the full-screen window's
    Outcome outcome;
    const char *cause_id;
    friend void PrintTo(const Late &l, std::ostream *os) { *os << l.name; }
};

class StartedLate : public ::testing::TestWithParam<Late>
{
};

// The judge shows the window itself, then the window manager takes it over
// and resizes it during the hold: a stage of its own, judged at that size,
// never a change after a right frame.
TEST_P(StartedLate, ItsResizeIsAStageOfItsOwn)
{
    const auto &l = GetParam();
    Desktop d;
    std::vector<std::string> args{"--hold", "3000"};
    if (l.wrong_at_screen_width) {
        const int width = DisplayWidth(d.x.get(), DefaultScreen(d.x.get()));
        args.insert(args.end(), {"--env", "TRI_FAULT_WIDTH=" + std::to_string(width)});
    }
    auto p = start_judge(d, fault(l.fault, args));
    ASSERT_TRUE(d.shows_program(true));
    ASSERT_TRUE(d.start(l.wm, false));
    auto r = finish(*p);
    EXPECT_TRUE(d.wm->running()) << l.wm.name << " ended: " << d.wm->err();
    // Shown is not drawn: on a busy machine the window manager may resize
    // the window before its first frame, which is exit 2 naming it, never a
    // pass; the stage after a right frame is then never reached.
    const bool before_first = r.verdict() == "error" && r.cause_id() == "wm-resized";
    EXPECT_TRUE(ended_as(r, before_first ? Outcome::NotPass : l.outcome, l.wm,
                         before_first ? "" : l.cause_id));
    EXPECT_NE(r.cause_id(), "changed-after-complete") << summary(r);
    EXPECT_NE(r.cause_id(), "misplaced") << summary(r);
    ASSERT_FALSE(r.j.is_null()) << summary(r);
    // The size the window manager gave was judged: in a stage of its own
    // where it came after the first frame (it may come before, on a busy
    // machine), and where the renderer is wrong, that stage fails.
    int at_its_size = 0;
    for (const auto &st : r.run()["stages"]) {
        if (st.value("width", 250) == 250 && st.value("height", 250) == 250) {
            continue;
        }
        ++at_its_size;
        if (st.value("name", "") != "first frame") {
            EXPECT_EQ(st.value("name", "").rfind("resized by the window manager to ", 0), 0u)
                << summary(r);
        }
        if (l.outcome == Outcome::Fails && !before_first) {
            EXPECT_EQ(st.value("verdict", ""), "fail") << summary(r);
        }
    }
    if (r.verdict() != "error") {
        EXPECT_GT(at_its_size, 0) << summary(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, StartedLate,
    ::testing::Values(Late{"i3", kI3, "", false, Outcome::RightOrWm, ""},
                      Late{"matchbox", kMatchbox, "", false, Outcome::RightOrWm, ""},
                      // Wrong only at the size the window manager gave.
                      Late{"matchboxWrongAtItsSize", kMatchbox, "wrong-at-width", true,
                           Outcome::Fails, "param-change-missed"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Other windows on the display ---------------------------------------------

// Judges at once on one tiling display: each new window makes i3 resize the
// others, before or after their frames.
TEST(Desktops, SeveralJudgesOnOneTilingDisplay)
{
    Desktop d;
    ASSERT_TRUE(d.start(kI3));
    std::vector<std::unique_ptr<trix::Process>> judges;
    for (int i = 0; i < 6; ++i) {
        judges.push_back(start_judge(d, {"--hold", "300"}));
    }
    for (auto &p : judges) {
        auto r = finish(*p);
        EXPECT_TRUE(ended_as(r, Outcome::RightOrWm, kI3));
        EXPECT_NE(r.cause_id(), "changed-after-complete") << summary(r);
    }
}

struct SameTitle {
    const char *name;
    const char *fault;
    int judges; // one after another, or at once
    bool at_once;
    const char *verdict, *cause_id; // where not "" the one outcome; else RightOrWm
    friend void PrintTo(const SameTitle &s, std::ostream *os) { *os << s.name; }
};

class BesideAPersonsOwnRun : public ::testing::TestWithParam<SameTitle>
{
};

// A person's own "First Tri" is open: matchbox retitles the judge's window
// "First Tri <2>", which is still the program's by its client; the person's
// window is no judge's.
TEST_P(BesideAPersonsOwnRun, OnlyTheProgramsOwnWindowIsJudged)
{
    const auto &s = GetParam();
    Desktop d;
    ASSERT_TRUE(d.start(kMatchbox));
    trix::Process own(harness::kProgram, {}, d.env());
    ASSERT_TRUE(d.shows_program());
    std::vector<std::vector<std::string>> args(static_cast<size_t>(s.judges),
                                               fault(s.fault, {"--timeout", "5", "--hold", "300"}));
    std::vector<Judged> results;
    if (s.at_once) {
        std::vector<std::unique_ptr<trix::Process>> ps;
        for (const auto &a : args) {
            ps.push_back(start_judge(d, a));
        }
        for (auto &p : ps) {
            results.push_back(finish(*p));
        }
    } else {
        for (const auto &a : args) {
            results.push_back(judge(d, a));
        }
    }
    for (const auto &r : results) {
        if (*s.verdict) {
            EXPECT_EQ(r.verdict(), s.verdict) << summary(r);
            EXPECT_EQ(r.cause_id(), s.cause_id) << summary(r);
        } else {
            EXPECT_TRUE(ended_as(r, Outcome::RightOrWm, kMatchbox));
        }
    }
    EXPECT_TRUE(own.running()) << "the person's own run was ended";
}

INSTANTIATE_TEST_SUITE_P(Desktops, BesideAPersonsOwnRun,
                         ::testing::Values(SameTitle{"one", "", 1, false, "", ""},
                                           SameTitle{"backToBack", "", 2, false, "", ""},
                                           SameTitle{"atOnce", "", 2, true, "", ""},
                                           // A program that never shows its window is not passed
                                           // on the person's.
                                           SameTitle{"neverShown", "no-map", 1, false, "error",
                                                     "not-shown"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
