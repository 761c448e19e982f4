// The private X servers: their screens and depths, a real tri-param window on
// each, capture through the Composite extension, a cookie that keeps other
// clients out, and a teardown that leaves nothing behind even when the
// server ignores SIGTERM.
#include <gtest/gtest.h>

#include "support/intruder.hpp"
#include "support/poll.hpp"
#include "trix/glut_idle.hpp"
#include "trix/process.hpp"
#include "trix/scene.hpp"
#include "trix/xserver.hpp"
#include "trix/xwindow.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// shmget as this process sees it: failing while a test says so, as where
// the system allows no shared memory.
static std::atomic<bool> shmget_fails{false};

extern "C" int shmget(key_t key, size_t size, int flags)
{
    using Real = int (*)(key_t, size_t, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "shmget"));
    if (shmget_fails) {
        errno = ENOSPC;
        return -1;
    }
    return real(key, size, flags);
}

namespace trix
{
static void PrintTo(Renderer r, std::ostream *os)
{
    *os << renderer_name(r);
}
} // namespace trix

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous for a loaded CI machine; a test fails at it rather than hanging.
constexpr auto kDeadline = 60s;

bool poll_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = kDeadline)
{
    return harness::poll_until(cond, limit);
}

// A client of a private server, with its cookie.
struct XDisplay {
    Display *dpy;
    explicit XDisplay(const trix::Server &server)
        : dpy(trix::open_display(server.display(), server.xauthority()))
    {
    }
    ~XDisplay()
    {
        if (dpy) {
            XCloseDisplay(dpy);
        }
    }
};

// A window of a program under test goes away while it is read; the test
// looks again rather than ending, as Xlib's default handler would.
int ignore_x_error(Display *, XErrorEvent *)
{
    return 0;
}

std::string title_of(Display *dpy, Window w)
{
    char *name = nullptr;
    std::string s;
    if (XFetchName(dpy, w, &name) && name) {
        s = name;
        XFree(name);
    }
    return s;
}

// The first viewable window titled `title`, searched with XQueryTree.
Window find_titled(Display *dpy, Window w, const std::string &title)
{
    XWindowAttributes a;
    if (title_of(dpy, w) == title && XGetWindowAttributes(dpy, w, &a) &&
        a.map_state == IsViewable) {
        return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        return 0;
    }
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        found = find_titled(dpy, children[i], title);
    }
    if (children) {
        XFree(children);
    }
    return found;
}

struct Rgbf {
    double r, g, b;
};
const Rgbf kLower{0.25, 1.0, 0.25}, kUpper{0.25, 0.0, 0.25}, kClear{0.3, 0.3, 0.3};

struct Probe {
    int x, y;
    Rgbf colour;
};
// In the window as the program opens it: just below and above the split, and a corner.
const std::vector<Probe> kProbes{{200, 126, kLower}, {200, 123, kUpper}, {5, 5, kClear}};

// `colour` as the native pixel of a visual with these masks.
unsigned long pixel_of(Rgbf colour, const unsigned long masks[3])
{
    const double c[3] = {colour.r, colour.g, colour.b};
    unsigned long p = 0;
    for (int i = 0; i < 3; ++i) {
        int shift = __builtin_ctzl(masks[i]);
        unsigned long max = masks[i] >> shift;
        p |= static_cast<unsigned long>(std::lround(c[i] * max)) << shift;
    }
    return p;
}

// Within one step of each channel's own precision of `want`.
bool near(unsigned long got, unsigned long want, const unsigned long masks[3])
{
    for (int i = 0; i < 3; ++i) {
        int shift = __builtin_ctzl(masks[i]);
        long a = static_cast<long>((got & masks[i]) >> shift);
        long b = static_cast<long>((want & masks[i]) >> shift);
        if (std::abs(a - b) > 1) {
            return false;
        }
    }
    return true;
}

std::string hex(unsigned long v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The probes read from `drawable` (the window, or its Composite pixmap):
// empty when all are right, else what is wrong.
std::string wrong_probes(Display *dpy, Drawable drawable, const unsigned long masks[3])
{
    XImage *img =
        XGetImage(dpy, drawable, 0, 0, trix::scene::width, trix::scene::height, AllPlanes, ZPixmap);
    if (!img) {
        return "no image";
    }
    std::string wrong;
    for (const auto &p : kProbes) {
        unsigned long got = XGetPixel(img, p.x, p.y) & (masks[0] | masks[1] | masks[2]);
        unsigned long want = pixel_of(p.colour, masks);
        if (!near(got, want, masks)) {
            wrong += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") is " + hex(got) +
                     ", not " + hex(want) + "; ";
        }
    }
    XDestroyImage(img);
    return wrong;
}

// tri-param on a server, with its window once it shows the scene.
struct Program {
    trix::Process proc;
    XDisplay x;
    Window win = 0;
    unsigned long masks[3] = {0, 0, 0};
    int depth = 0;

    explicit Program(const trix::Server &server, std::vector<std::string> args = {})
        : proc(TRI_PARAM_PATH, args, environment(server)), x(server)
    {
    }

    static std::map<std::string, std::string> environment(const trix::Server &server)
    {
        auto env = server.client_env();
        if (TRI_SANITIZE) {
            // Leaks are judged by the program's own tests, with the driver
            // kept mapped; here only the exit status matters.
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
        }
        return env;
    }

    // Waits for the window; false (with a message) if it never came.
    ::testing::AssertionResult open()
    {
        if (!x.dpy) {
            return ::testing::AssertionFailure() << "cannot open the display";
        }
        XSetErrorHandler(ignore_x_error);
        Display *dpy = x.dpy;
        if (!poll_until([&] {
                win = find_titled(dpy, DefaultRootWindow(dpy), trix::scene::title);
                return win || !proc.running();
            }) ||
            !win) {
            return ::testing::AssertionFailure() << "no window; " << proc.err();
        }
        XWindowAttributes a;
        XGetWindowAttributes(dpy, win, &a);
        masks[0] = a.visual->red_mask;
        masks[1] = a.visual->green_mask;
        masks[2] = a.visual->blue_mask;
        depth = a.depth;
        return ::testing::AssertionSuccess();
    }

    // Waits until `drawable` shows the probes right.
    ::testing::AssertionResult shows_scene(Drawable drawable)
    {
        std::string wrong;
        if (poll_until([&] { return (wrong = wrong_probes(x.dpy, drawable, masks)).empty(); })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << wrong;
    }
};

// Processes whose environment holds `entry`: those a private Weston started
// carry its XDG_RUNTIME_DIR. Zombies are dead and left out.
std::vector<std::string> processes_with(const std::string &entry)
{
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end as it is read.
        const std::string all = trix::proc_file("/proc/" + pid + "/environ");
        const std::string nul(1, '\0');
        if ((nul + all).find(nul + entry + nul) == std::string::npos) {
            continue;
        }
        std::istringstream stat(trix::proc_file("/proc/" + pid + "/stat"));
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos || line.compare(close + 2, 1, "Z") == 0) {
            continue;
        }
        found.push_back(pid + " " + line.substr(line.find('(') + 1, close - line.find('(') - 1));
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &e : v) {
        s += e + "\n";
    }
    return s;
}

// ---------------------------------------------------------------------------

struct ScreenCase {
    trix::Size window;
    trix::Size screen;
};

void PrintTo(const ScreenCase &c, std::ostream *os)
{
    *os << c.window.width << "x" << c.window.height;
}

class ScreenFor : public ::testing::TestWithParam<ScreenCase>
{
};

TEST_P(ScreenFor, FitsTheWindowAndAFrame)
{
    auto s = trix::screen_for(GetParam().window);
    EXPECT_EQ(s.width, GetParam().screen.width);
    EXPECT_EQ(s.height, GetParam().screen.height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScreenFor,
                         ::testing::Values(ScreenCase{{250, 250}, {1024, 768}},
                                           ScreenCase{{1, 1}, {1024, 768}},
                                           ScreenCase{{1500, 1200}, {1628, 1328}},
                                           ScreenCase{{900, 700}, {1028, 828}},
                                           ScreenCase{{32767, 100}, {32767, 768}}));

TEST(ServerArguments, WhatXCannotHaveIsRejected)
{
    for (trix::Size bad : {trix::Size{0, 250}, trix::Size{250, -1}, trix::Size{32768, 250},
                           trix::Size{250, 40000}}) {
        SCOPED_TRACE(std::to_string(bad.width) + "x" + std::to_string(bad.height));
        EXPECT_THROW(trix::screen_for(bad), std::invalid_argument);
        EXPECT_THROW(trix::start_server("xvfb", bad), std::invalid_argument);
        EXPECT_THROW(trix::start_server("weston", bad), std::invalid_argument);
    }
    EXPECT_THROW(trix::start_server("xvfb", {250, 250}, 8), std::invalid_argument);
    EXPECT_THROW(trix::start_server("xvfb", {250, 250}, 32), std::invalid_argument);
    EXPECT_THROW(trix::start_server("weston", {250, 250}, 16), std::invalid_argument);
    EXPECT_THROW(trix::start_server("xorg", {250, 250}), std::invalid_argument);
    EXPECT_THROW(trix::renderer_from_name("vulkan"), std::invalid_argument);
}

TEST(Xvfb, ScreenFitsABigWindow)
{
    trix::Xvfb server({1500, 1200});
    EXPECT_EQ(server.name(), std::string("xvfb"));
    Program run(server);
    ASSERT_TRUE(run.open());
    Display *dpy = run.x.dpy;
    EXPECT_EQ(DisplayWidth(dpy, 0), server.screen().width);
    EXPECT_EQ(DisplayHeight(dpy, 0), server.screen().height);
    // The program opens 250x250; the judge resizes it, as here.
    XResizeWindow(dpy, run.win, 1500, 1200);
    XWindowAttributes a{};
    EXPECT_TRUE(poll_until([&] {
        return XGetWindowAttributes(dpy, run.win, &a) && a.width == 1500 && a.height == 1200;
    })) << a.width
        << "x" << a.height;
    int x = -1, y = -1;
    Window child;
    XTranslateCoordinates(dpy, run.win, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + a.width, DisplayWidth(dpy, 0));
    EXPECT_LE(y + a.height, DisplayHeight(dpy, 0));
}

struct DepthCase {
    int depth;
    unsigned long masks[3];
};

void PrintTo(const DepthCase &c, std::ostream *os)
{
    *os << "depth " << c.depth;
}

class XvfbDepth : public ::testing::TestWithParam<DepthCase>
{
};

// GLUT picks a visual of the screen's depth, and the scene is drawn in that
// visual's full precision (at depth 30, ten bits a channel, not eight).
TEST_P(XvfbDepth, WindowHasTheDepthsVisual)
{
    const auto &c = GetParam();
    trix::Xvfb server({trix::scene::width, trix::scene::height}, c.depth);
    EXPECT_EQ(server.depth(), c.depth);
    Program run(server);
    ASSERT_TRUE(run.open());
    EXPECT_EQ(run.depth, c.depth);
    EXPECT_EQ(run.masks[0], c.masks[0]);
    EXPECT_EQ(run.masks[1], c.masks[1]);
    EXPECT_EQ(run.masks[2], c.masks[2]);
    EXPECT_TRUE(run.shows_scene(run.win));
}

INSTANTIATE_TEST_SUITE_P(Depths, XvfbDepth,
                         ::testing::Values(DepthCase{24, {0xff0000, 0xff00, 0xff}},
                                           DepthCase{16, {0xf800, 0x7e0, 0x1f}},
                                           DepthCase{30, {0x3ff00000, 0xffc00, 0x3ff}}),
                         [](const auto &info) {
                             return "Depth" + std::to_string(info.param.depth);
                         });

// ---------------------------------------------------------------------------
// Fake servers, first in PATH, for what a real one does only when broken.

class Fake : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("trix-fake-server-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        const char *path = getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
        setenv("TRIX_FAKE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("TRIX_FAKE_DIR");
        std::filesystem::remove_all(dir_);
    }
    // A server `name` that notes its pid and runtime directory, finds its
    // -displayfd ($fd) and --log ($log), then runs `body`.
    void fake(const std::string &name, const std::string &body)
    {
        auto file = dir_ / name;
        std::ofstream(file) << "#!/bin/sh\necho $$ > \"$TRIX_FAKE_DIR/pid\"\n"
                            << "echo \"$XDG_RUNTIME_DIR\" > \"$TRIX_FAKE_DIR/runtime\"\n"
                            << "while [ $# -gt 0 ]; do case $1 in -displayfd) fd=$2;; "
                               "--log=*) log=${1#--log=};; esac; shift; done\n"
                            << body << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    std::string noted(const std::string &what) const
    {
        std::ifstream in(dir_ / what);
        std::string s;
        std::getline(in, s);
        return s;
    }
    pid_t fake_pid() const
    {
        auto s = noted("pid");
        return s.empty() ? 0 : std::stoi(s);
    }

    std::filesystem::path dir_;
    std::string old_path_;
};

using FakeXvfb = Fake;

// Teardown has a bound: SIGTERM, stop_grace, then SIGKILL.
TEST_F(FakeXvfb, IgnoringSigtermIsKilled)
{
    fake("Xvfb", "trap '' TERM\neval \"echo 99 >&$fd\"\nexec sleep 600");
    auto server = std::make_unique<trix::Xvfb>();
    EXPECT_EQ(server->display(), ":99");
    const pid_t pid = fake_pid();
    ASSERT_GT(pid, 0);
    auto start = Clock::now();
    auto done = std::async(std::launch::async, [&] { server.reset(); });
    if (done.wait_for(trix::Server::stop_grace + 10s) != std::future_status::ready) {
        kill(pid, SIGKILL); // lets the teardown end, so the test can fail
        done.wait();
        FAIL() << "teardown did not end";
    }
    EXPECT_GE(Clock::now() - start, trix::Server::stop_grace);
    EXPECT_NE(kill(pid, 0), 0) << "the fake server " << pid << " is still there";
}

struct BrokenCase {
    const char *name;
    const char *body;
    std::chrono::milliseconds timeout;
    const char *message;
};

void PrintTo(const BrokenCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrokenXvfb : public Fake, public ::testing::WithParamInterface<BrokenCase>
{
};

// A server that cannot start says why, with what it logged, within its time.
TEST_P(BrokenXvfb, FailsWithItsLog)
{
    fake("Xvfb", GetParam().body);
    try {
        trix::Xvfb server({trix::scene::width, trix::scene::height}, 24, GetParam().timeout);
        FAIL() << "started on " << server.display();
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    pid_t pid = fake_pid();
    EXPECT_TRUE(pid > 0 && kill(pid, 0) != 0) << "the fake server " << pid << " is still there";
}

INSTANTIATE_TEST_SUITE_P(
    Fakes, BrokenXvfb,
    ::testing::Values(
        BrokenCase{"DiesFirst", "echo 'no screen for you' >&2\nexit 3", 30s, "exit status 3"},
        BrokenCase{"DiesFirstLogged", "echo 'no screen for you' >&2\nexit 3", 30s,
                   "no screen for you"},
        BrokenCase{"NamesNothing", "exec sleep 600", 300ms, "did not name a display within 300 ms"},
        BrokenCase{"NamesGarbage", "eval \"echo x1 >&$fd\"\nexec sleep 600", 30s,
                   "named no display number"}),
    [](const auto &info) { return std::string(info.param.name); });

class BrokenWeston : public Fake, public ::testing::WithParamInterface<BrokenCase>
{
};

// A Weston that cannot give an X display says why, and its runtime directory
// and processes go with it.
TEST_P(BrokenWeston, FailsAndCleansUp)
{
    fake("weston", GetParam().body);
    try {
        trix::Weston server({trix::scene::width, trix::scene::height}, 24, GetParam().timeout,
                            trix::Renderer::Pixman);
        FAIL() << "started on " << server.display();
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    pid_t pid = fake_pid();
    EXPECT_TRUE(pid > 0 && kill(pid, 0) != 0) << "the fake server " << pid << " is still there";
    const std::string runtime = noted("runtime");
    EXPECT_NE(runtime, "");
    EXPECT_FALSE(std::filesystem::exists(runtime)) << runtime;
}

INSTANTIATE_TEST_SUITE_P(
    Fakes, BrokenWeston,
    ::testing::Values(
        BrokenCase{"DiesFirst", "echo 'fatal: no backend' >&2\nexit 1", 30s,
                   "weston ended (exit status 1) before its Xwayland listened"},
        BrokenCase{"DiesFirstLogged", "echo 'fatal: no backend' >&2\nexit 1", 30s,
                   "fatal: no backend"},
        BrokenCase{"NeverListens", "exec sleep 600", 300ms, "did not listen within 300 ms"},
        // Display 32766 is far above any display the suite's servers take.
        BrokenCase{"ListensOnNothing",
                   "echo 'xserver listening on display :32766' >> \"$log\"\nexec sleep 600", 30s,
                   "cannot connect to /tmp/.X11-unix/X32766"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

class WestonServer : public ::testing::TestWithParam<trix::Renderer>
{
};

// The real program on Weston's Xwayland: its window shows the scene, keys
// reach it, and the teardown leaves no process and no runtime directory.
TEST_P(WestonServer, ShowsTheProgramAndLeavesNothing)
{
    auto server = std::make_unique<trix::Weston>(
        trix::Size{trix::scene::width, trix::scene::height}, 24, kDeadline, GetParam());
    EXPECT_EQ(server->name(), std::string("weston"));
    EXPECT_EQ(server->renderer(), GetParam());
    const std::string dir = server->runtime_dir();
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const char *user = getenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(!user || dir != user);

    const std::string mark = "XDG_RUNTIME_DIR=" + dir;
    {
        Program run(*server);
        ASSERT_TRUE(run.open()) << server->log();
        EXPECT_EQ(run.depth, 24);
        EXPECT_TRUE(run.shows_scene(run.win)) << server->log();
        auto ours = joined(processes_with(mark));
        EXPECT_NE(ours.find("weston"), std::string::npos) << ours;
        EXPECT_NE(ours.find("Xwayland"), std::string::npos) << ours;

        // Weston's window manager gives the X focus only to what the
        // compositor focuses, and a headless one has no keyboard: XTEST keys
        // go nowhere. A key sent to the window itself reaches the program.
        Display *dpy = run.x.dpy;
        XEvent key{};
        key.xkey.type = KeyPress;
        key.xkey.window = run.win;
        key.xkey.root = DefaultRootWindow(dpy);
        key.xkey.same_screen = True;
        key.xkey.keycode = XKeysymToKeycode(dpy, XK_Escape);
        XSendEvent(dpy, run.win, True, KeyPressMask, &key);
        key.xkey.type = KeyRelease;
        XSendEvent(dpy, run.win, True, KeyReleaseMask, &key);
        XSync(dpy, False);
        auto exit = run.proc.wait(kDeadline);
        ASSERT_TRUE(exit) << "still running after Escape";
        EXPECT_TRUE(exit->is_status(1)) << exit->describe();
    }
    server.reset();
    EXPECT_EQ(joined(processes_with(mark)), "");
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

// A harness killed outright (a CI time-out) leaves no Weston, Xwayland or
// runtime directory either.
TEST(WestonTeardown, GoesWithAHarnessKilledOutright)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t harness = fork();
    ASSERT_GE(harness, 0);
    if (harness == 0) {
        close(fds[0]);
        try {
            trix::Weston server({trix::scene::width, trix::scene::height}, 24, kDeadline,
                                trix::Renderer::Pixman);
            std::string dir = server.runtime_dir() + "\n";
            (void)!write(fds[1], dir.data(), dir.size());
            pause();
        } catch (...) {
        }
        _exit(1);
    }
    close(fds[1]);
    std::string dir;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        dir += c;
    }
    close(fds[0]);
    ASSERT_FALSE(dir.empty()) << "the harness did not start weston";
    const std::string mark = "XDG_RUNTIME_DIR=" + dir;
    EXPECT_NE(joined(processes_with(mark)), "");
    kill(harness, SIGKILL);
    int status;
    waitpid(harness, &status, 0);
    EXPECT_TRUE(poll_until([&] { return processes_with(mark).empty(); }))
        << joined(processes_with(mark));
    EXPECT_TRUE(poll_until([&] { return !std::filesystem::exists(dir); })) << dir;
}

INSTANTIATE_TEST_SUITE_P(Renderers, WestonServer,
                         ::testing::Values(trix::Renderer::Pixman, trix::Renderer::Gl),
                         [](const auto &info) {
                             return std::string(trix::renderer_name(info.param));
                         });

// ---------------------------------------------------------------------------

class Capture : public ::testing::TestWithParam<const char *>
{
};

// Through the Composite extension the window's own pixels are read even when
// another client's window covers it: redirected before the cover comes, the
// program's drawing goes to the window's pixmap, which is what is read.
TEST_P(Capture, CompositePixmapWhileCovered)
{
    auto server = trix::start_server(GetParam(), {trix::scene::width, trix::scene::height});
    Program run(*server);
    ASSERT_TRUE(run.open());
    Display *dpy = run.x.dpy;
    int event, error;
    ASSERT_TRUE(XCompositeQueryExtension(dpy, &event, &error));
    XCompositeRedirectWindow(dpy, run.win, CompositeRedirectAutomatic);
    XSync(dpy, False);

    // Another client's window over the test window.
    XDisplay other(*server);
    ASSERT_TRUE(other.dpy);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, run.win, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    XSetWindowAttributes sa{};
    sa.override_redirect = True;
    sa.background_pixel = WhitePixel(other.dpy, 0);
    Window cover = XCreateWindow(other.dpy, DefaultRootWindow(other.dpy), x - 10, y - 10, 300, 300,
                                 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &sa);
    XMapRaised(other.dpy, cover);
    XSync(other.dpy, False);

    // A marker painted into the window, then a redraw asked for: only the
    // program's drawing while covered can bring the scene back.
    GC gc = XCreateGC(dpy, run.win, 0, nullptr);
    XSetForeground(dpy, gc, 0);
    XFillRectangle(dpy, run.win, gc, 0, 0, trix::scene::width, trix::scene::height);
    XFreeGC(dpy, gc);
    XSync(dpy, False);
    Pixmap pixmap = XCompositeNameWindowPixmap(dpy, run.win);
    EXPECT_FALSE(wrong_probes(dpy, pixmap, run.masks).empty()) << "the marker is not read";
    XEvent expose{};
    expose.xexpose.type = Expose;
    expose.xexpose.window = run.win;
    expose.xexpose.width = trix::scene::width;
    expose.xexpose.height = trix::scene::height;
    XSendEvent(dpy, run.win, False, ExposureMask, &expose);
    XSync(dpy, False);
    EXPECT_TRUE(run.shows_scene(pixmap));
    // While redirected, GetImage on the window itself reads the pixmap too.
    EXPECT_TRUE(run.shows_scene(run.win));
    XFreePixmap(dpy, pixmap);
}

INSTANTIATE_TEST_SUITE_P(Servers, Capture, ::testing::Values("xvfb", "weston"),
                         [](const auto &info) { return std::string(info.param); });

// ---------------------------------------------------------------------------

class Cookie : public ::testing::TestWithParam<const char *>
{
};

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only a client with the server's own cookie gets in; each server has a
// fresh one, and it goes with the server.
TEST_P(Cookie, AdmitsOnlyItsHolder)
{
    auto server = trix::start_server(GetParam(), {trix::scene::width, trix::scene::height});
    const std::string file = server->xauthority();
    const std::string dir = std::filesystem::path(file).parent_path();
    ASSERT_FALSE(file.empty());
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_uid, geteuid());

    trix::Process intruder(harness::kIntruder, {}, server->client_env());
    auto exit = intruder.wait(kDeadline);
    ASSERT_TRUE(exit && exit->is_status(0)) << intruder.err();
    const std::string found = intruder.out();
    EXPECT_TRUE(harness::kept_out(harness::intruder_report(found), found)) << server->log();

    // Xlib's authorisation is the process's: after a connection with the
    // cookie, one without must not carry it.
    {
        XDisplay with(*server);
        EXPECT_TRUE(with.dpy);
    }
    Display *without = trix::open_display(server->display());
    EXPECT_FALSE(without) << "admitted without the cookie";
    if (without) {
        XCloseDisplay(without);
    }

    auto other = trix::start_server(GetParam(), {trix::scene::width, trix::scene::height});
    EXPECT_NE(contents(other->xauthority()), contents(file)) << "the same cookie twice";
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

INSTANTIATE_TEST_SUITE_P(Servers, Cookie, ::testing::Values("xvfb", "weston"),
                         [](const auto &info) { return std::string(info.param); });

// ---------------------------------------------------------------------------
// How trix reads a window: through shared memory where a server on this
// machine offers it, else through the connection; the same pixels either
// way, from the window's own pixmap under another client's window, in bands
// that join up row for row.

// A window of that size showing a pixel value of its own at every place.
class Patterned
{
  public:
    Patterned(const trix::XConnection &x, trix::Size size) : x_(x), size_(size)
    {
        Display *dpy = x.get();
        win_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0,
                                   static_cast<unsigned>(size.width),
                                   static_cast<unsigned>(size.height), 0, 0, 0);
        XMapWindow(dpy, win_);
        x.sync();
    }

    Window window() const { return win_; }
    std::uint32_t at(int x, int y) const
    {
        return static_cast<std::uint32_t>(x | y << 11) & 0xffffff;
    }
    // Puts the pattern there (into the pixmap, once redirected).
    void paint() const
    {
        Display *dpy = x_.get();
        std::vector<std::uint32_t> data(static_cast<size_t>(size_.width) * size_.height);
        for (int y = 0; y < size_.height; ++y) {
            for (int x = 0; x < size_.width; ++x) {
                data[static_cast<size_t>(y) * size_.width + x] = at(x, y);
            }
        }
        XImage *xi =
            XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                         reinterpret_cast<char *>(data.data()), static_cast<unsigned>(size_.width),
                         static_cast<unsigned>(size_.height), 32, 0);
        GC gc = XCreateGC(dpy, win_, 0, nullptr);
        XPutImage(dpy, win_, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(size_.width),
                  static_cast<unsigned>(size_.height));
        XFreeGC(dpy, gc);
        xi->data = nullptr; // the vector's
        XDestroyImage(xi);
        x_.sync();
    }
    // Empty if `img` is the pattern, else where it is not.
    std::string differs(const trix::Image &img) const
    {
        if (img.width != size_.width || img.height != size_.height) {
            return "read " + std::to_string(img.width) + "x" + std::to_string(img.height);
        }
        long wrong = 0;
        std::string first;
        for (int y = 0; y < size_.height; ++y) {
            for (int x = 0; x < size_.width; ++x) {
                if ((img.native(x, y) & 0xffffff) != at(x, y) && !wrong++) {
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                            hex(img.native(x, y)) + ", not " + hex(at(x, y));
                }
            }
        }
        return wrong ? std::to_string(wrong) + " pixels wrong, the first " + first : "";
    }

  private:
    const trix::XConnection &x_;
    trix::Size size_;
    Window win_ = 0;
};

// Four bands of 2 MiB, the last a short one.
constexpr trix::Size kBanded{1000, 2000};

struct ReadCase {
    const char *name;
    const char *kind;   // of server
    std::string around; // Xvfb run as "PREFIX Xvfb ARGS SUFFIX", split at the '|'
    bool tcp;           // connected through TCP on localhost
    bool no_shmget;     // shmget fails in this process
    trix::XConnection::Read read;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

using Read = trix::XConnection::Read;

class ReadWindow : public Fake, public ::testing::WithParamInterface<ReadCase>
{
  protected:
    void SetUp() override
    {
        const char *path = getenv("PATH");
        std::istringstream dirs(path ? path : "");
        for (std::string d; real_xvfb_.empty() && std::getline(dirs, d, ':');) {
            if (access((d + "/Xvfb").c_str(), X_OK) == 0) {
                real_xvfb_ = d + "/Xvfb";
            }
        }
        Fake::SetUp();
    }
    void TearDown() override
    {
        shmget_fails = false;
        Fake::TearDown();
    }
    // An Xvfb first in PATH that runs the real one as `around` says.
    void wrap(const std::string &around)
    {
        auto bar = around.find('|');
        auto file = dir_ / "Xvfb";
        std::ofstream(file) << "#!/bin/sh\nexec " << around.substr(0, bar) << " " << real_xvfb_
                            << " \"$@\" " << around.substr(bar + 1) << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    std::string real_xvfb_;
};

TEST_P(ReadWindow, SamePixelsEitherWay)
{
    const auto &c = GetParam();
    std::string around = c.around;
    if (around.rfind("unshare ", 0) == 0) {
        // A user that is not root makes an IPC namespace inside a user
        // namespace of its own, as itself.
        if (geteuid() != 0) {
            around.insert(8, "--map-current-user ");
        }
        const std::string unshare = around.substr(0, around.find('|'));
        if (system((unshare + " true 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << unshare << " is not allowed here";
        }
    }
    if (!around.empty()) {
        wrap(around);
    }
    auto server = trix::start_server(c.kind, kBanded);
    shmget_fails = c.no_shmget;
    trix::XConnection x((c.tcp ? "localhost" : "") + server->display(), server->xauthority());
    Patterned pattern(x, kBanded);
    // A window manager maps in its own time.
    ASSERT_TRUE(poll_until([&] { return x.viewable(pattern.window()); }));

    // First the window itself, then its own pixmap while another client's
    // window covers it.
    pattern.paint();
    auto img = x.capture(pattern.window());
    ASSERT_TRUE(img);
    EXPECT_EQ(x.last_read(), c.read);
    EXPECT_EQ(pattern.differs(*img), "");

    x.redirect(pattern.window());
    trix::XConnection other(x.name(), server->xauthority());
    XSetWindowAttributes sa{};
    sa.override_redirect = True;
    Window cover =
        XCreateWindow(other.get(), DefaultRootWindow(other.get()), 0, 0, 1200, 2100, 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &sa);
    XMapRaised(other.get(), cover);
    other.sync();
    pattern.paint();
    img = x.capture(pattern.window());
    ASSERT_TRUE(img);
    EXPECT_EQ(x.last_read(), c.read);
    EXPECT_EQ(pattern.differs(*img), "");

    // Compared band by band the same way, a pixel off in the first band or
    // the last is told.
    EXPECT_TRUE(x.shows(pattern.window(), *img));
    EXPECT_EQ(x.last_read(), c.read);
    for (size_t at : {size_t{0}, img->pixels.size() - 1}) {
        auto off = *img;
        off.pixels[at] ^= 1;
        EXPECT_FALSE(x.shows(pattern.window(), off)) << "pixel " << at;
    }
    x.sync();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ReadWindow,
    ::testing::Values(
        ReadCase{"Xvfb", "xvfb", "", false, false, Read::SharedMemory},
        ReadCase{"Xwayland", "weston", "", false, false, Read::SharedMemory},
        ReadCase{"NoMitShm", "xvfb", "|-extension MIT-SHM", false, false, Read::GetImage},
        ReadCase{"Tcp", "xvfb", "|-listen tcp", true, false, Read::GetImage},
        ReadCase{"OtherIpcNamespace", "xvfb", "unshare --ipc|", false, false, Read::GetImage},
        ReadCase{"NoShmget", "xvfb", "", false, true, Read::GetImage}),
    [](const auto &info) { return std::string(info.param.name); });

// The segments are gone once the reader is, even killed outright while the
// server runs on: marked for removal as soon as the server held them.
TEST(ReadWindowShared, SegmentsGoWithAReaderKilledOutright)
{
    trix::Xvfb server({250, 250});
    auto segments_of = [](pid_t pid) {
        std::vector<std::pair<int, int>> found; // id, mode
        std::ifstream f("/proc/sysvipc/shm");
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            long key = 0, size = 0;
            int id = 0, cpid = 0;
            std::string mode;
            in >> key >> id >> mode >> size >> cpid;
            if (cpid == pid) {
                found.emplace_back(id, std::stoi(mode, nullptr, 8));
            }
        }
        return found;
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(fds[0]);
        try {
            trix::XConnection x(server.display(), server.xauthority());
            Patterned pattern(x, {250, 250});
            if (x.capture(pattern.window()) && x.last_read() == Read::SharedMemory) {
                (void)!write(fds[1], "r", 1);
                pause();
            }
        } catch (...) {
        }
        _exit(1);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    const bool ready =
        poll(&p, 1, static_cast<int>(kDeadline / 1ms)) == 1 && read(fds[0], &c, 1) == 1;
    close(fds[0]);
    auto held = segments_of(reader);
    kill(reader, SIGKILL);
    int status;
    waitpid(reader, &status, 0);
    ASSERT_TRUE(ready) << "the reader did not read through shared memory";
    EXPECT_FALSE(held.empty());
    for (auto [id, mode] : held) {
        EXPECT_TRUE(mode & SHM_DEST) << "segment " << id << " not marked for removal";
    }
    EXPECT_TRUE(poll_until([&] { return segments_of(reader).empty(); }));
    for (auto [id, mode] : segments_of(reader)) {
        shmctl(id, IPC_RMID, nullptr); // not to leave them on the machine
    }
}

} // namespace
