/*
 * The floor for the judge's benchmark: the least a harness must do for the
 * same verdict, event-driven and with nothing else. Starts Xvfb (admitting
 * only the holder of a fresh cookie, as the judge's does), starts the
 * program, waits for its window and a finished frame (damage, then GLUT idle),
 * reads the window once (as the judge reads it: trix's capture) and scans it
 * once, then holds (waits that long, taking the X events as they come); with
 * a size, resizes and does the same again, as the judge's --size does; sends
 * Escape and waits for the exit. Every wait has a deadline. Prints one JSON line of timings in
 * milliseconds.
 *
 *   tri-floor PROGRAM [WxH] [--hold MS] [--env NAME=VALUE]...
 *
 * --env sets a variable for the program alone, as the judge's does: the
 * server starts with this process's own environment.
 */
#include "trix/glut_idle.hpp"
#include "trix/xwindow.hpp"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

static double ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The cookie's directory and file, gone however this ends.
static std::string auth_dir, auth_file;

static void remove_cookie()
{
    if (!auth_dir.empty()) {
        unlink(auth_file.c_str());
        rmdir(auth_dir.c_str());
    }
}

static void die(const char *what)
{
    fprintf(stderr, "tri-floor: %s\n", what);
    remove_cookie();
    exit(2);
}

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
static int left(Clock::time_point deadline)
{
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long>(0, ms));
}

// Waits until `fd` is readable; false at the deadline.
static bool readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left(deadline));
        if (r > 0) {
            return true;
        }
        if (r == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Waits for the process behind `pidfd` to end; false at the deadline.
static bool reaped(pid_t pid, int pidfd, Clock::time_point deadline, int *status)
{
    if (pidfd >= 0 && !readable(pidfd, deadline)) {
        return false;
    }
    return waitpid(pid, status, 0) == pid;
}

static int pidfd_of(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A fresh MIT-MAGIC-COOKIE-1 in auth_file, in auth_dir (mode 0700).
static void write_cookie()
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tri-floor-XXXXXX";
    if (!mkdtemp(dir.data())) {
        die("mkdtemp");
    }
    auth_dir = dir;
    auth_file = dir + "/Xauthority";
    char cookie[16];
    if (getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) {
        die("getrandom");
    }
    FILE *f = fopen(auth_file.c_str(), "wxe");
    char name[] = "MIT-MAGIC-COOKIE-1", none[] = "";
    Xauth a{};
    a.family = FamilyWild;
    a.address = none;
    a.number = none;
    a.name = name;
    a.name_length = sizeof name - 1;
    a.data = cookie;
    a.data_length = sizeof cookie;
    if (!f || XauWriteAuth(f, &a) != 1 || fclose(f) != 0) {
        die("cannot write the cookie");
    }
}

static pid_t start_xvfb(int w, int h, const std::string &auth, std::string &display)
{
    int fds[2];
    if (pipe(fds) != 0) {
        die("pipe");
    }
    char screen[64];
    snprintf(screen, sizeof screen, "%dx%dx24", w, h);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // a floor killed outright leaves no server
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-auth", auth.c_str(), "-screen", "0",
               screen, "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the number and the line feed apart: read up to the line
    // feed, or its second write finds the pipe closed and it dies.
    std::string got;
    char buf[32];
    ssize_t n = 1;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (got.find('\n') == std::string::npos && n > 0 && readable(fds[0], deadline) &&
           (n = read(fds[0], buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos) {
        die("Xvfb named no display");
    }
    display = ":" + got.substr(0, got.find('\n'));
    return pid;
}

// One finished frame: damage, then the program idle.
static void wait_frame(Display *dpy, int damage_event, pid_t prog, int pidfd)
{
    bool damaged = false;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (Clock::now() > deadline) {
            die("no finished frame within 30 s");
        }
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == damage_event + XDamageNotify) {
                auto &d = reinterpret_cast<XDamageNotifyEvent &>(e);
                XDamageSubtract(dpy, d.damage, None, None);
                damaged = true;
            }
        }
        if (damaged) {
            XSync(dpy, False);
            if (trix::glut_idle(prog, pidfd).value_or(true)) {
                return;
            }
        }
        // Idleness has no event: look again soon.
        readable(ConnectionNumber(dpy),
                 std::min(deadline, Clock::now() + std::chrono::milliseconds(damaged ? 1 : 1000)));
    }
}

// Takes the X events until `done` says so; dies at the deadline. Damage is
// subtracted as it comes: reported once until subtracted, a damage dropped
// here would leave no event for the next redraw.
template <class Done>
static void take_events(Display *dpy, int damage_event, Clock::time_point deadline,
                        const char *what, Done done)
{
    for (;;) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == damage_event + XDamageNotify) {
                XDamageSubtract(dpy, reinterpret_cast<XDamageNotifyEvent &>(e).damage, None, None);
            }
            if (done(e)) {
                return;
            }
        }
        if (Clock::now() >= deadline) {
            die(what);
        }
        readable(ConnectionNumber(dpy), deadline);
    }
}

// A hold as the judge's: the events taken as they come until it ends. Damage
// would be a change; none comes from a program that is done drawing.
static double hold_for(Display *dpy, int damage_event, int hold)
{
    const auto h0 = Clock::now();
    for (auto end = h0 + std::chrono::milliseconds(hold); Clock::now() < end;) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == damage_event + XDamageNotify) {
                XDamageSubtract(dpy, reinterpret_cast<XDamageNotifyEvent &>(e).damage, None, None);
            }
        }
        readable(ConnectionNumber(dpy), end);
    }
    return ms(h0, Clock::now());
}

// One read and one scan: the least a judgement can cost.
static long read_and_scan(const trix::XConnection &x, Window w)
{
    auto img = x.capture(w);
    if (!img) {
        die("the window could not be read");
    }
    long lower = 0;
    for (std::uint32_t p : img->pixels) {
        lower += ((p >> 8) & 0xff) == 0xff;
    }
    return lower;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        die("usage: tri-floor PROGRAM [WxH] [--hold MS] [--env NAME=VALUE]...");
    }
    int rw = 0, rh = 0, hold = 0;
    std::vector<char *> envs;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
            hold = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--env") == 0 && i + 1 < argc && strchr(argv[i + 1], '=')) {
            envs.push_back(argv[++i]);
        } else if (sscanf(argv[i], "%dx%d", &rw, &rh) != 2) {
            die("bad size");
        }
    }
    const auto t0 = Clock::now();
    std::string display;
    write_cookie();
    pid_t xvfb = start_xvfb(std::max(1024, rw + 64), std::max(768, rh + 64), auth_file, display);
    // For this connection and the program's: one thread, so the environment will do.
    setenv("XAUTHORITY", auth_file.c_str(), 1);
    const int xvfb_pidfd = pidfd_of(xvfb);
    std::unique_ptr<trix::XConnection> connection;
    try {
        connection = std::make_unique<trix::XConnection>(display, auth_file);
    } catch (const std::exception &e) {
        die(e.what());
    }
    const trix::XConnection &x = *connection;
    Display *dpy = x.get();
    int damage_event, damage_error;
    XDamageQueryExtension(dpy, &damage_event, &damage_error);
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);
    const auto t_server = Clock::now();

    pid_t prog = fork();
    if (prog == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("DISPLAY", display.c_str(), 1);
        for (char *e : envs) {
            putenv(e);
        }
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(argv[1], argv[1], static_cast<char *>(nullptr));
        _exit(127);
    }
    int pidfd = pidfd_of(prog);
    Window w = 0;
    take_events(dpy, damage_event, Clock::now() + std::chrono::seconds(30), "no window within 30 s",
                [&](const XEvent &e) {
                    if (e.type == CreateNotify) {
                        w = e.xcreatewindow.window;
                    }
                    return w != 0;
                });
    x.redirect(w);
    XSelectInput(dpy, w, StructureNotifyMask);
    XDamageCreate(dpy, w, XDamageReportNonEmpty);
    XSync(dpy, False);
    wait_frame(dpy, damage_event, prog, pidfd);
    const auto t_frame = Clock::now();
    long seen = read_and_scan(x, w);
    const auto t_judged = Clock::now();
    // Each stage is held, as the judge holds each.
    double hold_ms = hold_for(dpy, damage_event, hold);

    double resize_ms = 0;
    if (rw) {
        const auto r0 = Clock::now();
        // A resize to the size the window has brings no ConfigureNotify.
        auto now = x.size(w);
        if (!now || now->width != rw || now->height != rh) {
            XResizeWindow(dpy, w, rw, rh);
            take_events(dpy, damage_event, Clock::now() + std::chrono::seconds(5),
                        "the window was not resized within 5 s", [&](const XEvent &e) {
                            return e.type == ConfigureNotify && e.xconfigure.window == w &&
                                   e.xconfigure.width == rw && e.xconfigure.height == rh;
                        });
        }
        // As the judge does: Mesa's software renderers may draw the first
        // frame after a resize at the old size, so a redraw is asked for.
        XClearArea(dpy, w, 0, 0, 0, 0, True);
        XSync(dpy, False);
        wait_frame(dpy, damage_event, prog, pidfd);
        seen += read_and_scan(x, w);
        resize_ms = ms(r0, Clock::now());
        hold_ms += hold_for(dpy, damage_event, hold);
    }

    const auto t_held = Clock::now();

    XEvent k{};
    k.xkey.type = KeyPress;
    k.xkey.display = dpy;
    k.xkey.window = w;
    k.xkey.root = DefaultRootWindow(dpy);
    k.xkey.same_screen = True;
    k.xkey.keycode = XKeysymToKeycode(dpy, XK_Escape);
    XSendEvent(dpy, w, True, KeyPressMask, &k);
    try {
        x.sync();
    } catch (const std::exception &e) {
        die(e.what());
    }
    int status = 0;
    if (!reaped(prog, pidfd, Clock::now() + std::chrono::seconds(10), &status)) {
        kill(prog, SIGKILL);
        die("the program did not exit within 10 s of Escape");
    }
    const auto t_exit = Clock::now();
    connection.reset();
    kill(xvfb, SIGTERM);
    if (!reaped(xvfb, xvfb_pidfd, Clock::now() + std::chrono::seconds(2), nullptr)) {
        kill(xvfb, SIGKILL);
        waitpid(xvfb, nullptr, 0);
    }
    remove_cookie();
    const auto t_end = Clock::now();
    printf("{\"server_ms\": %.3f, \"first_frame_ms\": %.3f, \"judge_ms\": %.3f, "
           "\"resize_ms\": %.3f, \"hold_ms\": %.3f, \"exit_ms\": %.3f, \"wall_ms\": %.3f, "
           "\"lower_pixels\": %ld, "
           "\"exit_status\": %d}\n",
           ms(t0, t_server), ms(t_server, t_frame), ms(t_frame, t_judged), resize_ms, hold_ms,
           ms(t_held, t_exit), ms(t0, t_end), seen, WEXITSTATUS(status));
    return 0;
}
