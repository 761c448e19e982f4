#include "trix/run.hpp"

#include "trix/glut_idle.hpp"

#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>

namespace trix
{

namespace
{

using namespace std::chrono_literals;

// Idleness and a stable image have no event of their own: they are looked
// at again this often while nothing else happens.
constexpr auto kLookAgain = 2ms;
constexpr auto kStable = 300ms;

pid_t parent_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 1));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// True if `pid` is `ancestor` or runs below it: a launcher such as
// `apitrace trace` starts the program as its child.
bool descends(pid_t pid, pid_t ancestor)
{
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        if (pid == ancestor) {
            return true;
        }
        pid = parent_of(pid);
    }
    return false;
}

long count_marked(const Image &img)
{
    const auto &f = img.format;
    const std::uint32_t marker = f.pack(f.max(0), 0, f.max(2)), all = f.all();
    return std::count_if(img.pixels.begin(), img.pixels.end(),
                         [&](std::uint32_t p) { return (p & all) == marker; });
}

} // namespace

Run::Run(RunOptions opt, Server *shared) : opt_(std::move(opt)), shared_(shared)
{
    if (!opt_.display.empty()) {
        display_ = opt_.display;
    } else if (shared_) {
        display_ = shared_->display();
    } else {
        try {
            server_ = start_server(opt_.server, opt_.largest, opt_.depth, 30s);
        } catch (const std::invalid_argument &e) {
            throw RunError("bad-arguments", e.what());
        } catch (const std::exception &e) {
            throw RunError("no-server", e.what());
        }
        display_ = server_->display();
    }
    // A private server's cookie goes to this connection and the program
    // alone; on an existing display both use the user's own.
    const std::string xauthority = server() ? server()->xauthority() : std::string();
    try {
        x_ = std::make_unique<XConnection>(display_, xauthority);
    } catch (const std::exception &e) {
        throw RunError("no-server", e.what());
    }
    const std::string on = "the X server " + display_;
    if (!x_->has_extension("GLX")) {
        throw RunError("no-glx", on + " has no GLX extension: OpenGL cannot draw there");
    }
    if (!x_->has_extension("X-Resource")) {
        throw RunError("no-xres", on + " lacks the X-Resource extension: the program's own "
                                       "window cannot be told from another's");
    }
    if (!x_->has_extension("Composite")) {
        throw RunError("no-composite", on + " lacks the Composite extension: what covers the "
                                            "window cannot be told from what the program drew");
    }
    Display *dpy = x_->get();
    int damage_error;
    if (!XDamageQueryExtension(dpy, &damage_event_, &damage_error)) {
        damage_event_ = -1;
    }
    // Before the program starts, so that no window of its escapes us.
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    x_->sync();

    auto env = opt_.env;
    env["DISPLAY"] = display_;
    if (!xauthority.empty()) {
        env["XAUTHORITY"] = xauthority;
    }
    std::vector<std::string> args = opt_.args;
    std::string path = opt_.program;
    if (!opt_.launcher.empty()) {
        path = opt_.launcher.front();
        args.assign(opt_.launcher.begin() + 1, opt_.launcher.end());
        args.push_back(opt_.program);
        args.insert(args.end(), opt_.args.begin(), opt_.args.end());
    }
    t0_ = Clock::now();
    try {
        proc_ = std::make_unique<Process>(path, args, env);
    } catch (const std::exception &e) {
        throw RunError("no-program", e.what());
    }
}

Run::~Run()
{
    proc_.reset();
    // On a server kept for the next run, that run starts on an empty screen.
    if (shared_ && x_) {
        try {
            auto end = Clock::now() + 5s;
            while (!candidates_.empty() && Clock::now() < end) {
                pump(end);
            }
        } catch (const std::exception &) {
            // The next run finds out for itself.
        }
    }
    x_.reset();
    server_.reset();
}

bool Run::ours(Window w) const
{
    if (!proc_) {
        return false; // ended: nothing made now is the program's
    }
    auto pid = x_->client_pid(w);
    return pid && descends(*pid, proc_->pid());
}

void Run::handle(XEvent &e)
{
    Display *dpy = x_->get();
    if (e.type == CreateNotify && e.xcreatewindow.parent == DefaultRootWindow(dpy)) {
        Window w = e.xcreatewindow.window;
        if (!win_ && ours(w)) {
            candidates_.push_back(w);
            x_->redirect(w);
            // The marker as the window's background, in the same request as
            // the events: if its MapNotify comes, the server painted the
            // marker before the program could draw, and the first stage
            // needs no marker and redraw of its own.
            XWindowAttributes wa;
            Status ok = 0;
            if (!x_->tolerate([&] { ok = XGetWindowAttributes(dpy, w, &wa); }) && ok &&
                wa.visual->c_class == TrueColor) {
                XSetWindowAttributes set{};
                set.background_pixel = wa.visual->red_mask | wa.visual->blue_mask;
                set.event_mask = StructureNotifyMask | PropertyChangeMask;
                if (!x_->tolerate([&] {
                        XChangeWindowAttributes(dpy, w, CWBackPixel | CWEventMask, &set);
                    })) {
                    backed_.push_back(w);
                }
            } else {
                x_->tolerate(
                    [&] { XSelectInput(dpy, w, StructureNotifyMask | PropertyChangeMask); });
            }
        }
    } else if (e.type == MapNotify) {
        // Only the window's own copy counts: it was asked for in the same
        // request as the marker, so the map came after it. The root's copy
        // may be of a map before that request.
        if (e.xmap.event == e.xmap.window &&
            std::find(backed_.begin(), backed_.end(), e.xmap.window) != backed_.end()) {
            mapped_.push_back(e.xmap.window);
        }
    } else if (e.type == DestroyNotify) {
        auto gone = std::remove(candidates_.begin(), candidates_.end(), e.xdestroywindow.window);
        candidates_.erase(gone, candidates_.end());
    } else if (e.type == ConfigureNotify && win_ && e.xconfigure.window == win_) {
        size_ = {e.xconfigure.width, e.xconfigure.height};
        configured_ = true;
    } else if (damage_event_ >= 0 && e.type == damage_event_ + XDamageNotify) {
        auto &d = reinterpret_cast<XDamageNotifyEvent &>(e);
        if (d.drawable == win_) {
            damaged_ = true;
            // Reported once until subtracted: one event per change, however
            // many requests drew it.
            x_->tolerate([&] { XDamageSubtract(dpy, d.damage, None, None); });
        }
    }
}

void Run::pump(Clock::time_point until)
{
    Display *dpy = x_->get();
    if (XEventsQueued(dpy, QueuedAfterFlush) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() > 0) {
            pollfd fds[2] = {{x_->fd(), POLLIN, 0}, {proc_ ? proc_->pidfd() : -1, POLLIN, 0}};
            bool with_proc = proc_ && proc_->pidfd() >= 0;
            poll(fds, with_proc ? 2 : 1, static_cast<int>(left.count()));
        }
    }
    while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        handle(e);
    }
    x_->check();
}

Window Run::window(Clock::time_point deadline)
{
    while (!win_) {
        pump(Clock::now());
        for (Window c : candidates_) {
            if (x_->title(c) == kWindowTitle && x_->viewable(c)) {
                win_ = c;
                break;
            }
        }
        if (win_ || !proc_->running() || Clock::now() >= deadline) {
            break;
        }
        pump(deadline);
    }
    if (win_) {
        size_ = x_->size(win_).value_or(Size{});
        if (damage_event_ >= 0) {
            x_->tolerate([&] { damage_ = XDamageCreate(x_->get(), win_, XDamageReportNonEmpty); });
        }
    }
    return win_;
}

bool Run::kept_from_view()
{
    if (win_ || !proc_ || !proc_->running()) {
        return false;
    }
    // Without a window manager a map is done at once: an unmapped window
    // is one the program never asked to show.
    Display *dpy = x_->get();
    XWindowAttributes root;
    if (!XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &root) ||
        !(root.all_event_masks & SubstructureRedirectMask)) {
        return false;
    }
    pump(Clock::now());
    bool made = std::any_of(candidates_.begin(), candidates_.end(), [&](Window c) {
        return x_->title(c) == kWindowTitle && !x_->viewable(c);
    });
    // GLUT asks for the map as it makes the window, then waits for it.
    if (!made) {
        return false;
    }
    x_->sync();
    return waits_on_x(proc_->pid(), proc_->pidfd()).value_or(false);
}

std::optional<bool> Run::idle_now()
{
    // Anything the server still held for the program is in its socket after
    // a round trip; idle twice around one means it has read and handled it.
    x_->sync();
    auto first = glut_idle(proc_->pid(), proc_->pidfd());
    if (!first.value_or(false)) {
        return first;
    }
    x_->sync();
    return glut_idle(proc_->pid(), proc_->pidfd()).value_or(false);
}

bool Run::settle(Clock::time_point deadline)
{
    if (!win_) {
        return false;
    }
    std::optional<Image> last;
    auto last_change = Clock::now();
    while (proc_->running() && Clock::now() < deadline) {
        pump(Clock::now());
        auto idle = idle_now();
        if (idle.has_value()) {
            if (*idle) {
                return true;
            }
        } else {
            // No way to see idleness here: a frame is done once it has stood
            // unchanged for a while.
            auto img = x_->capture(win_);
            if (img && last && *img == *last) {
                if (Clock::now() - last_change >= kStable) {
                    return true;
                }
            } else {
                last = std::move(img);
                last_change = Clock::now();
            }
        }
        pump(std::min(deadline, Clock::now() + kLookAgain));
    }
    return false;
}

Frame Run::frame(Clock::time_point deadline)
{
    Frame f;
    if (!win_) {
        return f;
    }
    // Whatever the window showed before this stage (what lay beneath it, an
    // earlier frame) is painted over, and the program asked to draw anew.
    const bool painted =
        !staged_ && std::find(mapped_.begin(), mapped_.end(), win_) != mapped_.end();
    staged_ = true;
    if (!painted) {
        auto s = x_->size(win_).value_or(size_);
        x_->fill(win_, 0, 0, s.width, s.height, kMarker);
        x_->expose(win_);
    }
    x_->sync();
    damaged_ = false;
    if (settle(deadline)) {
        f.captured = Clock::now();
        f.image = x_->capture(win_);
        f.final = f.image.has_value();
    } else if (proc_->running()) {
        f.captured = Clock::now();
        f.image = x_->capture(win_);
    }
    if (f.image) {
        f.marked = count_marked(*f.image);
    }
    return f;
}

Hold Run::hold(const Image &seen, std::chrono::milliseconds hold)
{
    Hold h;
    damaged_ = false;
    const auto end = Clock::now() + hold;
    while (Clock::now() < end && proc_->running()) {
        pump(end);
        // Each change is looked at once the program is idle again: one that
        // a later redraw undoes before the hold ends is a change all the same.
        if (damaged_ && settle(deadline_from_now())) {
            damaged_ = false;
            auto img = x_->capture(win_);
            if (!img || !(*img == seen)) {
                h.changed = true;
                h.image = std::move(img);
                h.ended = !proc_->running();
                return h;
            }
        }
    }
    if (!proc_->running()) {
        h.ended = true;
        return h;
    }
    if (damaged_ || damage_event_ < 0) {
        settle(deadline_from_now());
    }
    h.image = x_->capture(win_);
    h.changed = !h.image || !(*h.image == seen);
    h.ended = !proc_->running();
    return h;
}

Size Run::resize(Size want)
{
    if (!win_) {
        return {};
    }
    configured_ = false;
    x_->resize(win_, want.width, want.height);
    // Without a window manager the server answers at once; a window manager
    // may take its time, or answer with a size of its own.
    auto end = Clock::now() + std::min<std::chrono::milliseconds>(opt_.timeout, 2s);
    bool refused = false;
    while (size_ != want && Clock::now() < end && proc_->running()) {
        pump(end);
        if (configured_ && size_ != want && !refused) {
            refused = true;
            end = std::min(end, Clock::now() + 250ms);
        }
    }
    size_ = x_->size(win_).value_or(size_);
    return size_;
}

void Run::escape()
{
    if (win_ && proc_->running()) {
        x_->send_key(win_, XK_Escape);
    }
}

std::optional<Exit> Run::wait_exit(std::chrono::milliseconds timeout)
{
    return proc_->wait(timeout);
}

} // namespace trix
