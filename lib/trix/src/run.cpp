#include "trix/run.hpp"

#include "trix/glut_idle.hpp"
#include "trix/watchdog.hpp"
#include "trix/xwindow.hpp"

#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace trix
{

static_assert(std::is_same_v<Window, WindowId>, "an X window id is what the judgement counts on");

namespace
{

using namespace std::chrono_literals;

// Idleness and a stable image have no event of their own: they are looked
// at again this often while nothing else happens.
constexpr auto kLookAgain = 2ms;
constexpr auto kStable = 300ms;
// A driver may present a moment after the program's flush returned (a
// thread of its own, an asynchronous present): a frame is finished only
// once no damage has come for this long with the program idle.
constexpr auto kQuiet = 10ms;

pid_t parent_of(pid_t pid)
{
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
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

// The processes below `root` (a launcher's children, and theirs), read
// from /proc.
std::vector<pid_t> descendants(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            children.emplace(parent_of(pid), pid);
        }
    }
    std::vector<pid_t> below, todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (auto [at, end] = children.equal_range(p); at != end; ++at) {
            below.push_back(at->second);
            todo.push_back(at->second);
        }
    }
    return below;
}

std::string exe_of(pid_t pid)
{
    char path[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A variable of the environment `pid` was started with; nothing if unset.
std::optional<std::string> environ_value(pid_t pid, const std::string &name)
{
    const std::string env = proc_file("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) {
            end = env.size();
        }
        if (env.compare(at, name.size() + 1, name + "=") == 0) {
            return env.substr(at + name.size() + 1, end - at - name.size() - 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

// The number after `key` in a /proc status-like text; -1 if none.
long field(const std::string &text, const std::string &key)
{
    const auto at = text.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    std::istringstream in(text.substr(at + key.size()));
    long v = -1;
    in >> v;
    return v;
}

std::string user_namespace(const std::string &pid)
{
    char link[64];
    const std::string path = "/proc/" + pid + "/ns/user";
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Every task (thread) of processes whose real user is `uid`: what the
// kernel counts against that user's limit of processes (ulimit -u). In a
// user namespace of its own the count is the namespace's.
long tasks_of(long uid, pid_t of)
{
    const std::string ns = user_namespace(std::to_string(of));
    const bool own_ns = !ns.empty() && ns != user_namespace("self");
    long tasks = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string status = proc_file("/proc/" + name + "/status");
        if (field(status, "\nUid:") == uid && (!own_ns || user_namespace(name) == ns)) {
            tasks += std::max(1L, field(status, "\nThreads:"));
        }
    }
    return tasks;
}

// A process's soft limit of its user's processes; -1 where there is none.
long process_limit(pid_t pid)
{
    const std::string limits = proc_file("/proc/" + std::to_string(pid) + "/limits");
    const auto at = limits.find("Max processes");
    if (at == std::string::npos) {
        return -1;
    }
    std::istringstream in(limits.substr(at + 13));
    std::string soft;
    in >> soft;
    return soft.empty() || soft == "unlimited" ? -1 : std::stol(soft);
}

// While no window of the program's has come, its output is looked at this
// often (no event tells of it): the lines it prints once its window is made.
constexpr auto kLookElsewhere = 50ms;

long count_marked(const Image &img)
{
    const auto &f = img.format;
    const std::uint32_t marker = f.pack(f.max(0), 0, f.max(2)), all = f.all();
    const std::uint32_t *p = img.pixels.data();
    const size_t n = img.pixels.size();
    // Sixteen at a time, so that the compiler vectorises it: a count_if of a
    // 4000x4000 frame took as long as reading it.
    long count = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        std::uint32_t c = 0;
        for (size_t k = 0; k < 16; ++k) {
            c += (p[i + k] & all) == marker;
        }
        count += c;
    }
    for (; i < n; ++i) {
        count += (p[i] & all) == marker;
    }
    return count;
}

// True if the box shows anything but the marker in `img`: the program drew
// there. A box the server painted (an exposure) shows only the marker.
template <typename Box> bool drawn_in(const Image &img, const Box &b)
{
    const auto &f = img.format;
    const std::uint32_t marker = f.pack(f.max(0), 0, f.max(2)), all = f.all();
    const int x0 = std::max(b.x, 0), y0 = std::max(b.y, 0);
    const int x1 = std::min(b.x + b.width, img.width), y1 = std::min(b.y + b.height, img.height);
    for (int y = y0; y < y1; ++y) {
        const std::uint32_t *row = img.pixels.data() + static_cast<size_t>(y) * img.width;
        for (int x = x0; x < x1; ++x) {
            if ((row[x] & all) != marker) {
                return true;
            }
        }
    }
    return false;
}

// True if, of `boxes` in the order they were drawn, one draws over what
// `before` shows the program drew while the ones ahead of it had not drawn
// all that `before` still lacked: a new frame (or the server's exposure of
// one to come) over a frame left unfinished, not over one finished unseen
// (the rest of a present in parts, then a redraw).
template <typename Box> bool over_unfinished(const Image &before, const std::vector<Box> &boxes)
{
    size_t over = 0;
    while (over < boxes.size() && !drawn_in(before, boxes[over])) {
        ++over;
    }
    if (over == boxes.size()) {
        return false;
    }
    std::vector<bool> covered(before.pixels.size(), false);
    for (size_t i = 0; i < over; ++i) {
        const Box &b = boxes[i];
        for (int y = std::max(b.y, 0); y < std::min(b.y + b.height, before.height); ++y) {
            for (int x = std::max(b.x, 0); x < std::min(b.x + b.width, before.width); ++x) {
                covered[static_cast<size_t>(y) * before.width + x] = true;
            }
        }
    }
    const auto &f = before.format;
    const std::uint32_t marker = f.pack(f.max(0), 0, f.max(2)), all = f.all();
    for (size_t i = 0; i < before.pixels.size(); ++i) {
        if ((before.pixels[i] & all) == marker && !covered[i]) {
            return true;
        }
    }
    return false;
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
            throw RunError(cause::bad_arguments, e.what());
        } catch (const std::exception &e) {
            throw RunError(cause::no_server, e.what());
        }
        display_ = server_->display();
    }
    // A private server's cookie goes to this connection and the program
    // alone; on an existing display both use the user's own.
    const std::string xauthority = server() ? server()->xauthority() : std::string();
    try {
        // An X server started without -noreset resets as its last client
        // goes (the judge's own, from a run before this one) and refuses
        // connections for a moment meanwhile.
        const auto until = Clock::now() + (server() ? 0s : 2s);
        for (;;) {
            try {
                x_ = std::make_unique<XConnection>(display_, xauthority);
                break;
            } catch (const std::exception &) {
                if (Clock::now() >= until) {
                    throw;
                }
                std::this_thread::sleep_for(20ms); // no event says the server is back
            }
        }
    } catch (const std::exception &e) {
        throw RunError(cause::no_server,
                       e.what() + std::string(server() ? ""
                                                       : ": the judge needs no display of yours: "
                                                         "without --display (or with piglit's "
                                                         "-fbo) it starts a private Xvfb"));
    }
    const std::string on = "the X server " + display_;
    if (!x_->has_extension("GLX")) {
        throw RunError(cause::no_glx, on + " has no GLX extension: OpenGL cannot draw there");
    }
    if (!x_->has_extension("X-Resource")) {
        throw RunError(cause::no_xres, on + " lacks the X-Resource extension: the program's own "
                                            "window cannot be told from another's");
    }
    if (!x_->has_extension("Composite")) {
        throw RunError(cause::no_composite, on +
                                                " lacks the Composite extension: what covers the "
                                                "window cannot be told from what the program drew");
    }
    Display *dpy = x_->get();
    int damage_error;
    if (!XDamageQueryExtension(dpy, &damage_event_, &damage_error)) {
        throw RunError(cause::no_damage, on + " lacks the DAMAGE extension: what the program draws "
                                              "after a frame, and when, cannot be watched");
    }
    try {
        watchdog_ =
            std::make_unique<Watchdog>(display_, xauthority, x_->fd(), Clock::now() + opt_.timeout);
    } catch (const std::exception &e) {
        throw RunError(cause::no_server, e.what());
    }
    // Before the program starts, so that no window of its escapes us. Where
    // no window manager runs, the judge is one until the program's window
    // is shown: every map comes to it as a request, and the program's is
    // granted only once the marker, the redirect and the damage watch are in
    // place, so the first frame is seen whatever the timing.
    const Window root = DefaultRootWindow(dpy);
    wm_ = opt_.manage && x_->tolerate([&] {
        XSelectInput(dpy, root, SubstructureNotifyMask | SubstructureRedirectMask);
    }) == 0;
    if (!wm_) {
        XSelectInput(dpy, root, SubstructureNotifyMask);
    }
    owner_ = wm_;
    // A program may draw twice before it is idle (GLUT's first redisplay,
    // then the map's Expose; a window manager's configure): every look
    // until the first whole frame is taken as the damage comes.
    watching_ = damage_event_ >= 0;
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
        throw RunError(cause::no_program, e.what());
    }
}

Run::~Run()
{
    if (client_fd_ >= 0) {
        close(client_fd_);
    }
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
    watchdog_.reset();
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

bool Run::prepared(Window w) const
{
    return std::find(prepared_.begin(), prepared_.end(), w) != prepared_.end();
}

void Run::prepare(Window w)
{
    Display *dpy = x_->get();
    XWindowAttributes wa;
    int ok = 0; // Xlib's Status
    if (x_->tolerate([&] { ok = XGetWindowAttributes(dpy, w, &wa); }) || !ok) {
        return;
    }
    x_->redirect(w);
    // The marker as the window's background, with the events, last: if the
    // window's own MapNotify comes, the redirect, the damage watch and the
    // marker were all in place before the program could draw. ForgetGravity
    // makes the server paint the marker over the whole window on every
    // resize, so a stage after one needs no redraw of the judge's either.
    const bool marker = wa.visual->c_class == TrueColor;
    unsigned long damage = 0;
    XSetWindowAttributes set{};
    set.background_pixel = wa.visual->red_mask | wa.visual->blue_mask;
    set.bit_gravity = ForgetGravity;
    // Exposure and visibility too: how the judge knows, as it maps the
    // window, that the program has been sent all the map's events; and
    // exposures say where the server paints the marker, damage the program
    // did not draw.
    set.event_mask = StructureNotifyMask | PropertyChangeMask | ExposureMask | VisibilityChangeMask;
    int failed = x_->tolerate([&] {
        if (damage_event_ >= 0) {
            damage = XDamageCreate(dpy, w, XDamageReportRawRectangles);
        }
        XChangeWindowAttributes(
            dpy, w, marker ? CWBackPixel | CWBitGravity | CWEventMask : CWEventMask, &set);
    });
    if (damage) {
        damages_.emplace_back(w, damage);
    }
    if (!failed && marker) {
        prepared_.push_back(w);
    }
}

// The server may write a map's MapNotify to the program before its
// VisibilityNotify and Expose. GLUT then draws once for the first and again
// for the others, and a frame that costs nothing to draw (nothing drawn, a
// failed load) is drawn over within a millisecond, before any look. So the
// program's X client is stopped while its window is mapped and let go once
// the judge has its own copies of the events (sent as the program's were)
// and a round trip after them: it then reads them all at once, and draws
// once, as when nobody else takes part in the map.
void Run::map_whole(Window w, bool titled)
{
    Display *dpy = x_->get();
    pid_t held = 0;
    if (titled) {
        auto pid = x_->client_pid(w);
        if (pid && descends(*pid, proc_->pid()) && kill(*pid, SIGSTOP) == 0) {
            held = *pid;
        }
    }
    struct Release {
        pid_t pid;
        ~Release()
        {
            if (pid) {
                kill(pid, SIGCONT);
            }
        }
    } release{held};
    x_->tolerate([&] { XMapWindow(dpy, w); });
    if (!held) {
        return;
    }
    // Bounded: a server that sends neither (none does that we know) costs
    // the program a moment, and the run goes on as before.
    const auto until = Clock::now() + 500ms;
    bool visible = false, exposed = false;
    XEvent ev;
    while (!(visible && exposed) && Clock::now() < until) {
        x_->sync();
        while (XCheckWindowEvent(dpy, w, VisibilityChangeMask | ExposureMask, &ev)) {
            visible = visible || ev.type == VisibilityNotify;
            exposed = exposed || (ev.type == Expose && ev.xexpose.count == 0);
        }
        if (!(visible && exposed)) {
            pollfd fd{x_->fd(), POLLIN, 0};
            poll(&fd, 1, 5);
        }
    }
    x_->sync();
    // The server's paint of the map (the marker, more than once)
    // came while the program could not draw: no frame of its.
    if (damage_event_ >= 0) {
        while (XCheckTypedWindowEvent(dpy, w, damage_event_ + XDamageNotify, &ev)) {
            handle(ev);
        }
    }
    batch_.clear();
    painted_ = 0;
    map_painted_ = true;
}

void Run::grant(const XEvent &e)
{
    Display *dpy = x_->get();
    if (e.type == MapRequest) {
        Window w = e.xmaprequest.window;
        const bool ours = std::find(candidates_.begin(), candidates_.end(), w) != candidates_.end();
        if (ours && !prepared(w)) {
            prepare(w);
        }
        // Its title read now, while GLUT waits for the map: a program that
        // dies at its first frame takes the window with it before we look.
        const bool own = ours && titled(w);
        if (own) {
            shown_ = true;
        }
        map_whole(w, own);
    } else if (e.type == ConfigureRequest) {
        const auto &c = e.xconfigurerequest;
        XWindowChanges wc{c.x, c.y, c.width, c.height, c.border_width, c.above, c.detail};
        x_->tolerate(
            [&] { XConfigureWindow(dpy, c.window, static_cast<unsigned>(c.value_mask), &wc); });
    } else if (e.type == CirculateRequest) {
        const auto &c = e.xcirculaterequest;
        x_->tolerate([&] {
            if (c.place == PlaceOnTop) {
                XRaiseWindow(dpy, c.window);
            } else {
                XLowerWindow(dpy, c.window);
            }
        });
    }
}

void Run::handle(XEvent &e)
{
    Display *dpy = x_->get();
    if (e.type == CreateNotify && e.xcreatewindow.parent == DefaultRootWindow(dpy)) {
        Window w = e.xcreatewindow.window;
        if (!win_) {
            // Where another client maps windows, the program's map may come
            // at any moment: the server waits for us while we look, so that
            // the window is either still unmapped once prepared, or known to
            // have been shown before we could watch it.
            if (!wm_) {
                x_->grab();
            }
            auto pid = proc_ ? x_->client_pid(w) : std::nullopt;
            if (pid && descends(*pid, proc_->pid())) {
                candidates_.push_back(w);
                made_.emplace_back(w, Size{e.xcreatewindow.width, e.xcreatewindow.height});
                prepare(w);
                // Its driver is loaded by now (its visual was chosen), and
                // goes with a program that dies at its first frame.
                made_maps_ = proc_file("/proc/" + std::to_string(*pid) + "/maps");
            } else if (!pid && proc_) {
                unknown_.push_back(w); // a client the server names no process for
            }
            if (!wm_) {
                x_->ungrab();
                XFlush(dpy);
            }
        }
    } else if (e.type == MapRequest || e.type == ConfigureRequest || e.type == CirculateRequest) {
        grant(e);
    } else if (e.type == MapNotify) {
        // Only the window's own copy counts: it was asked for in the same
        // request as the marker, so the map came after it. The root's copy
        // may be of a map before that request.
        if (e.xmap.event == e.xmap.window && prepared(e.xmap.window)) {
            // Its new pixmap, unless the map's paint was counted apart
            // already (map_whole()).
            if (watching_ && !map_painted_) {
                const Size s = x_->size(e.xmap.window).value_or(Size{});
                painted_ += static_cast<long long>(s.width) * s.height;
            }
            mapped_.push_back(e.xmap.window);
            if (titled(e.xmap.window)) {
                shown_ = true;
            }
        }
    } else if (e.type == DestroyNotify) {
        if (win_ && e.xdestroywindow.window == win_) {
            ++changes_;
        }
        auto gone = std::remove(candidates_.begin(), candidates_.end(), e.xdestroywindow.window);
        candidates_.erase(gone, candidates_.end());
        unknown_.erase(std::remove(unknown_.begin(), unknown_.end(), e.xdestroywindow.window),
                       unknown_.end());
    } else if (e.type == ConfigureNotify && e.xconfigure.event == e.xconfigure.window) {
        const Window w = e.xconfigure.window;
        // Configured by another client once shown (the judge asks for sizes
        // only later, in a stage): what a window manager did as it showed it.
        if (watching_ && std::find(mapped_.begin(), mapped_.end(), w) != mapped_.end()) {
            moved_ = true;
        }
        if (win_ && w == win_) {
            const Size now{e.xconfigure.width, e.xconfigure.height};
            if (watching_ && now != size_) {
                painted_ += static_cast<long long>(now.width) * now.height; // its new pixmap
            }
            size_ = now;
            configured_ = true;
            ++changes_;
        }
    } else if (e.type == Expose && watching_ && prepared(e.xexpose.window)) {
        painted_ += static_cast<long long>(e.xexpose.width) * e.xexpose.height;
    } else if ((e.type == UnmapNotify && e.xunmap.window == win_) ||
               (e.type == ReparentNotify && e.xreparent.window == win_)) {
        ++changes_;
    } else if (damage_event_ >= 0 && e.type == damage_event_ + XDamageNotify) {
        auto &d = reinterpret_cast<XDamageNotifyEvent &>(e);
        const bool watched = win_ ? d.drawable == win_
                                  : std::find(candidates_.begin(), candidates_.end(), d.drawable) !=
                                        candidates_.end();
        if (watched) {
            damaged_ = true;
            last_damage_ = Clock::now();
            // A box per drawing request: what was drawn since the last look
            // tells whether a frame went by unseen.
            if (watching_) {
                batch_.push_back({d.area.x, d.area.y, d.area.width, d.area.height});
            }
            if (collecting_) {
                redrawn_.push_back({d.area.x, d.area.y, d.area.width, d.area.height});
            }
            look_due_ = watching_;
            ++changes_;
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
    if (look_due_ && !looking_) {
        look_early();
    }
}

long long Run::mark()
{
    // What came before the capture's requests was drawn before it: handled
    // now, it is in the image. Anything handled later counts as a change,
    // though it may be of before.
    Display *dpy = x_->get();
    while (XEventsQueued(dpy, QueuedAlready) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        handle(e);
    }
    return changes_;
}

void Run::look_early()
{
    Display *dpy = x_->get();
    Window w = win_;
    for (size_t i = 0; !w && i < candidates_.size(); ++i) {
        if (titled(candidates_[i]) && x_->viewable(candidates_[i])) {
            w = candidates_[i];
        }
    }
    if (!w) {
        return; // drawn before it was shown: the marker paint comes when it is
    }
    looking_ = true;
    look_due_ = false;
    // With the server held, every drawing before the capture has reached us
    // as damage, and none after it can slip in.
    x_->grab();
    x_->sync();
    while (XEventsQueued(dpy, QueuedAlready) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        handle(e);
    }
    auto img = x_->capture(w);
    x_->ungrab();
    XFlush(dpy);
    looking_ = false;
    look_due_ = false;
    if (!img) {
        return;
    }
    const long long area = static_cast<long long>(img->width) * img->height;
    const bool resized =
        last_look_ && (last_look_->width != img->width || last_look_->height != img->height);
    const bool had_drawn =
        last_look_ && count_marked(*last_look_) < static_cast<long>(last_look_->pixels.size());
    // What the last look showed was the program's first frame, as it stood
    // until the window was resized or the program drew over it.
    auto first_was_last = [&] {
        first_marked_ = count_marked(*last_look_);
        first_drawn_ = std::move(last_look_);
        watching_ = false;
    };
    // The program's drawing since the last look: the boxes that show its
    // pixels now, less what the server painted (the marker, or a new pixmap
    // as the window was shown or resized), which the program may have drawn
    // over since.
    long long program = 0;
    // Drawn over what the program had drawn by the last look: by the program
    // itself, or by the server painting the marker there (an exposure), as
    // a redraw the program is asked for begins.
    for (const auto &b : batch_) {
        if (drawn_in(*img, b)) {
            program += static_cast<long long>(b.width) * b.height;
        }
    }
    program -= painted_;
    const bool over = had_drawn && !resized && over_unfinished(*last_look_, batch_);
    if (had_drawn && (resized || over)) {
        first_was_last();
    } else if (program > area) {
        // More than a whole frame drawn between two looks: the first went by.
        first_unseen_ = true;
        watching_ = false;
    } else if (count_marked(*img) == 0) {
        first_drawn_ = std::move(img);
        first_marked_ = 0;
        watching_ = false;
    }
    if (watching_) {
        last_look_ = std::move(img);
    } else {
        last_look_.reset();
    }
    batch_.clear();
    painted_ = 0;
    ++looks_;
}

Window Run::window(Clock::time_point deadline)
{
    while (!win_) {
        pump(Clock::now());
        for (Window c : candidates_) {
            if (titled(c) && x_->viewable(c)) {
                win_ = c;
                break;
            }
        }
        // Over TCP, X-Resource names no process: such a window may be the
        // program's or anyone's, and cannot be judged as either.
        for (Window u : unknown_) {
            if (!win_ && titled(u)) {
                throw RunError(cause::window_unattributable,
                               "a window titled \"" + std::string(kWindowTitle) +
                                   "\" appeared whose X client the server names no process for "
                                   "(X-Resource does not for a TCP connection, as on " +
                                   display_ +
                                   "): the program's window cannot be told from another's; "
                                   "use the display's local name (:N)");
            }
        }
        if (candidates_.empty() && !elsewhere_) {
            elsewhere_ = look_elsewhere();
        }
        if (win_ || elsewhere_ || !proc_->running() || Clock::now() >= deadline) {
            break;
        }
        pump(candidates_.empty() ? std::min(deadline, Clock::now() + kLookElsewhere) : deadline);
    }
    if (win_) {
        Display *dpy = x_->get();
        size_ = x_->size(win_).value_or(Size{});
        shown_size_ = size_;
        const bool watched = std::any_of(damages_.begin(), damages_.end(),
                                         [&](const auto &d) { return d.first == win_; });
        if (damage_event_ >= 0 && !watched) {
            unsigned long d = 0;
            x_->tolerate([&] { d = XDamageCreate(dpy, win_, XDamageReportRawRectangles); });
            damages_.emplace_back(win_, d);
        }
        // Idleness is the window's own client's, whatever launcher stands
        // between it and us.
        client_ = x_->client_pid(win_).value_or(proc_->pid());
        if (client_ != proc_->pid()) {
            client_fd_ = static_cast<int>(syscall(SYS_pidfd_open, client_, 0));
            if (client_fd_ < 0) {
                client_ = proc_->pid();
            }
        }
        // Shown: the maps of others are no longer ours to grant. Those
        // already asked for are granted as they are read.
        if (wm_) {
            x_->tolerate(
                [&] { XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask); });
            wm_ = false;
            pump(Clock::now());
        }
    }
    return win_;
}

bool Run::kept_from_view()
{
    // While we held the root's redirect no one else kept the window from view.
    if (win_ || wm_ || !proc_ || !proc_->running()) {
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
    bool made = std::any_of(candidates_.begin(), candidates_.end(),
                            [&](Window c) { return titled(c) && !x_->viewable(c); });
    // GLUT asks for the map as it makes the window, then waits for it.
    if (!made) {
        return false;
    }
    x_->sync();
    return waits_on_x(proc_->pid(), proc_->pidfd()).value_or(false);
}

std::optional<bool> Run::idle_now()
{
    const pid_t pid = client_ ? client_ : proc_->pid();
    const int pidfd = client_fd_ >= 0 ? client_fd_ : proc_->pidfd();
    // Anything the server still held for the program is in its socket after
    // a round trip; idle twice around one means it has read and handled it.
    // A driver's thread still at work is drawing a frame the main thread
    // already thinks done.
    x_->sync();
    auto first = glut_idle(pid, pidfd);
    if (!first.value_or(false)) {
        return first;
    }
    if (!threads_wait(pid).value_or(true)) {
        return false;
    }
    x_->sync();
    return glut_idle(pid, pidfd).value_or(false) && threads_wait(pid).value_or(true);
}

bool Run::settle(Clock::time_point deadline, const std::function<void()> &quieting)
{
    if (!win_) {
        return false;
    }
    std::optional<Image> last;
    auto last_change = Clock::now();
    while (proc_->running() && Clock::now() < deadline) {
        pump(Clock::now());
        auto idle = idle_now();
        // The round trips read events that came meanwhile: damage among them
        // is handled (and looked at) before idleness is believed.
        pump(Clock::now());
        if (idle.has_value()) {
            if (*idle && Clock::now() - last_damage_ >= kQuiet) {
                return true;
            }
            if (*idle && quieting) {
                quieting();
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

bool Run::seen(bool first) const
{
    // The first frame: the window was mapped after it was prepared. Later
    // ones: the server paints the marker over the window on every resize.
    return first ? std::find(mapped_.begin(), mapped_.end(), win_) != mapped_.end()
                 : prepared(win_);
}

bool Run::titled(Window w) const
{
    const std::string t = x_->title(w);
    const std::string own = kWindowTitle;
    return t == own || (t.rfind(own + " <", 0) == 0 && t.back() == '>');
}

std::string Run::wm_name() const
{
    return x_ ? x_->wm_name() : std::string();
}

std::optional<Size> Run::made_at() const
{
    for (const auto &[w, s] : made_) {
        if (w == win_) {
            return s;
        }
    }
    return std::nullopt;
}

std::string Run::wm_did() const
{
    const std::string wm = wm_name(), who = wm.empty() ? "the window manager" : wm;
    const Size asked = made_at().value_or(Size{scene::width, scene::height});
    if (!owner_ && shown_size_ != asked && shown_size_ != Size{}) {
        return who + " resized the window to " + shown_size_.str() + " before the first frame";
    }
    if (moved_) {
        return who + " moved the window as it showed it";
    }
    return {};
}

Frame Run::frame(Clock::time_point deadline, std::chrono::milliseconds patience)
{
    watchdog_->deadline(deadline);
    Frame f;
    if (!win_) {
        return f;
    }
    pump(Clock::now()); // the window's own MapNotify came before it was seen viewable
    const bool first = !staged_;
    staged_ = true;
    if (!seen(first)) {
        if (!opt_.accept_redraw) {
            f.unseen = true;
            const std::string wm = wm_name();
            f.unseen_why = first ? (wm.empty() ? std::string("another client (a window manager or "
                                                             "compositor)")
                                               : wm) +
                                       " showed the window before the judge could prepare it"
                                 : "the window could not be given the judge's marker, so a "
                                   "resize leaves the earlier frame in place";
            return f;
        }
        // What the window showed before (what lay beneath it, an earlier
        // frame) is painted over, and the program asked to draw anew.
        watching_ = false;
        auto s = x_->size(win_).value_or(size_);
        x_->fill(win_, 0, 0, s.width, s.height, kMarker);
        x_->expose(win_);
        f.redraw = true;
    }
    x_->sync();
    auto look = [&] {
        f.captured = Clock::now();
        const long long at = mark();
        f.image = x_->capture(win_);
        f.marked = f.image ? count_marked(*f.image) : 0;
        looked_ = {f.image ? f.image->pixels.data() : nullptr, at};
    };
    // The window is read while the quiet spell passes (at 4000x4000 a read
    // takes longer than the spell): a read with no change counted since it
    // began, once the spell has passed, is of the finished frame.
    auto current = [&] {
        return f.image && looked_.first == f.image->pixels.data() && mark() == looked_.second;
    };
    auto early = [&] {
        if (!current()) {
            f.image.reset(); // at most one frame of the window's size
            look();
        }
    };
    if (!settle(deadline, early)) {
        if (proc_->running()) {
            f.image.reset();
            look();
        }
        return f;
    }
    if (!current()) {
        f.image.reset();
        look();
    }
    // A read fails where a window manager resizes the window as it is read
    // (its pixmap is made anew): read again once the program is idle.
    while (!f.image && proc_->running() && Clock::now() < deadline && x_->viewable(win_)) {
        if (!settle(deadline)) {
            return f;
        }
        look();
    }
    // Marker left: not drawn yet, or never to be. A present that comes late
    // is waited for until the patience passes without damage.
    auto until = Clock::now() + patience;
    struct Collect {
        bool &on;
        ~Collect() { on = false; }
    } collect{collecting_};
    while (f.image && f.marked > 0 && proc_->running() && Clock::now() < deadline) {
        // What the program had drawn, to tell the rest of a late present
        // from a new frame drawn over it.
        const Image drawn = *f.image;
        redrawn_.clear();
        collecting_ = true;
        damaged_ = false;
        while (!damaged_ && proc_->running() && Clock::now() < std::min(until, deadline)) {
            pump(std::min(until, deadline));
        }
        if (!proc_->running() || Clock::now() >= deadline) {
            return f;
        }
        const bool more = damaged_ || damage_event_ < 0;
        if (!more) {
            break;
        }
        if (!settle(deadline)) {
            if (proc_->running()) {
                look();
            }
            return f;
        }
        const long before = f.marked;
        look();
        if (damage_event_ < 0 && f.marked == before) {
            break; // without damage events, a look that found nothing new
        }
        // Drawn over what the program had drawn (a redraw, as one another
        // client asks for) before the rest of it came: the frame it had
        // finished is what a person saw, drawn to the size before or not
        // at all in part, and is judged as it stood.
        if (over_unfinished(drawn, redrawn_)) {
            f.image = drawn;
            f.marked = count_marked(*f.image);
            break;
        }
        until = Clock::now() + patience;
    }
    f.final = f.image.has_value();
    if (first && (watching_ || looks_ > 0)) {
        watching_ = false;
        if (first_unseen_ && !opt_.accept_redraw) {
            f.unseen = true;
            const std::string did = wm_did();
            f.unseen_why = did.empty() ? "the program drew whole frames over each other before the "
                                         "judge could look at the first"
                                       : did + ", and the program drew again before the judge "
                                               "could look at its first frame";
        } else if (first_drawn_ && f.image && !(*first_drawn_ == *f.image)) {
            f.first = std::move(first_drawn_);
            f.first_marked = first_marked_;
        }
    }
    return f;
}

Hold Run::hold(const Image &seen, std::chrono::milliseconds hold)
{
    watchdog_->deadline(std::max(deadline(), Clock::now() + hold));
    Hold h;
    // A window manager's resize ends the hold: the frame stood until then,
    // and the next one, drawn to the new size, is a stage of its own (also
    // one that came as the frame was read).
    const Size held{seen.width, seen.height};
    auto resized = [&] {
        if (size_ == held || size_ == Size{}) {
            return false;
        }
        h.resized = size_;
        return true;
    };
    // The window is compared with `seen` band by band as it is read, and
    // read whole only where it differs, for the report: no second frame is
    // held for a look that finds nothing.
    auto differs = [&] {
        if (x_->shows(win_, seen)) {
            return false;
        }
        // Not read as it was: a resize that came meanwhile is no change.
        pump(Clock::now());
        if (resized()) {
            return true;
        }
        h.changed = true;
        h.image = x_->capture(win_);
        h.ended = !proc_->running();
        return true;
    };
    damaged_ = false;
    const auto end = Clock::now() + hold;
    while (Clock::now() < end && proc_->running()) {
        pump(end);
        if (resized()) {
            return h;
        }
        // Each change is looked at once the program is idle again: one that
        // a later redraw undoes before the hold ends is a change all the same.
        if (damaged_ && settle(deadline_from_now())) {
            damaged_ = false;
            if (resized() || differs()) {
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
    if (resized()) {
        return h;
    }
    // Looked at even where no damage came: what the server draws but does
    // not report (its damage box is 16-bit) is seen if it is still there.
    differs();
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
    if (!win_ || !proc_->running()) {
        return;
    }
    // On a private Xvfb only the judge and the program are there: a real
    // key, through XTest to the focused window, reaches the program as a
    // person's would, also one that ignores synthetic events. Elsewhere a
    // grab, another window or a compositor (Weston's, for Xwayland) may hold
    // the keyboard: the event goes to the program's window alone.
    real_escape_ =
        server() && std::string(server()->name()) == "xvfb" && x_->has_extension("XTEST");
    // A launcher between us and the window's client may not pass its exit
    // status on (`| cat` ends with cat's): it is read from the client itself.
    if (client_ && client_ != proc_->pid() && !exit_watch_ && !exit_unseen_) {
        std::string why;
        exit_watch_ = ExitWatch::seize(client_, why);
        if (!exit_watch_) {
            exit_unseen_ = "the window's X client, process " + std::to_string(client_) +
                           ", is not the judge's child and could not be traced (" + why + ")";
        }
    }
    if (client_ && client_ != proc_->pid() && client_exe_.empty()) {
        client_exe_ = exe_of(client_); // a second start of it is then told
    }
    if (real_escape_) {
        x_->key(win_, XK_Escape);
    } else {
        x_->send_key(win_, XK_Escape);
    }
}

std::optional<Exit> Run::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    if (exit_watch_ && !own_exit_) {
        std::string why;
        own_exit_ = exit_watch_->wait(deadline, why);
        if (!own_exit_ && !why.empty()) {
            exit_unseen_ = "the exit of the window's X client, process " + std::to_string(client_) +
                           ", was not seen (" + why + ")";
        }
        if (own_exit_ || !why.empty()) {
            exit_watch_.reset();
        }
    }
    // A launcher that starts the program again once its window's process
    // ended would be waited on to the deadline: it is looked for meanwhile.
    std::optional<Exit> launcher;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), deadline - Clock::now()));
        launcher = proc_->wait(
            client_fd_ >= 0 ? std::min<std::chrono::milliseconds>(left, kLookElsewhere) : left);
        if (launcher || client_fd_ < 0 || Clock::now() >= deadline || restarted()) {
            break;
        }
    }
    // The program's own exit; the launcher must have ended too.
    return launcher && own_exit_ ? own_exit_ : launcher;
}

std::string Run::maps() const
{
    // The window's own client, whatever launcher stands between (the process
    // started may be only the launcher); as it made its window if it has
    // ended since.
    if (!client_) {
        return made_maps_;
    }
    std::string maps = proc_file("/proc/" + std::to_string(client_) + "/maps");
    // Alive after the read, it was its own: its pid cannot have gone to
    // another process meanwhile.
    pollfd exited{client_fd_, POLLIN, 0};
    const bool alive = client_fd_ >= 0 ? poll(&exited, 1, 0) == 0 : proc_->running();
    return alive && !maps.empty() ? maps : made_maps_;
}

bool Run::server_answers()
{
    return x_->answers();
}

std::optional<std::string> Run::stopped_answering() const
{
    if (!unresponsive()) {
        return std::nullopt;
    }
    return "the X server " + display_ + " stopped answering: no reply within " +
           std::to_string(Watchdog::kStall.count()) +
           " ms of the run's deadline; the program is killed";
}

void Run::end()
{
    if (!proc_->running()) {
        return;
    }
    // Behind a launcher, the processes below it end first, the innermost
    // of them by SIGTERM: a launcher whose command ends cleans up as it
    // would after any end (xvfb-run removes its folder and stops its
    // server), where one killed outright leaves that behind. Then whatever
    // is left of the whole tree is killed, also what left the group.
    struct Inner {
        pid_t pid;
        int fd;
    };
    std::vector<Inner> below;
    for (pid_t d : descendants(proc_->pid())) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, d, 0));
        if (fd >= 0) {
            below.push_back({d, fd});
        }
    }
    if (!below.empty()) {
        for (const auto &b : below) {
            const bool leaf = std::none_of(below.begin(), below.end(), [&](const Inner &o) {
                return parent_of(o.pid) == b.pid;
            });
            if (leaf) {
                syscall(SYS_pidfd_send_signal, b.fd, SIGTERM, nullptr, 0);
            }
        }
        const auto until = Clock::now() + kEndGrace;
        proc_->wait(kEndGrace);
        for (const auto &b : below) {
            // What the launcher stopped (its server) is given the rest of
            // the grace to go.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{b.fd, POLLIN, 0};
            if (left.count() > 0) {
                poll(&p, 1, static_cast<int>(left.count()));
            }
        }
    }
    for (pid_t d : descendants(proc_->pid())) {
        kill(d, SIGKILL); // also what started after the look above
    }
    for (const auto &b : below) {
        syscall(SYS_pidfd_send_signal, b.fd, SIGKILL, nullptr, 0);
        close(b.fd);
    }
    if (proc_->running()) {
        proc_->signal(SIGKILL);
        proc_->wait(5s);
    }
}

std::optional<std::string> Run::look_elsewhere()
{
    // The three lines come once the window and its context are made; its
    // creation reached the server before them, and so the judge, by a
    // round trip.
    if (win_ || !candidates_.empty() || !unknown_.empty() ||
        !parse_diagnostics(proc_->out_head()).complete) {
        return std::nullopt;
    }
    x_->sync();
    pump(Clock::now());
    // A window titled as the program's that is no child's of the judged
    // one's is left to the deadline: whose it is cannot be told.
    if (!candidates_.empty() || !unknown_.empty() || !x_->find_windows(kWindowTitle).empty()) {
        return std::nullopt;
    }
    std::vector<pid_t> tree = descendants(proc_->pid());
    tree.insert(tree.begin(), proc_->pid());
    for (pid_t p : tree) {
        auto d = environ_value(p, "DISPLAY");
        if (d && *d != display_) {
            return "process " + std::to_string(p) + " runs with DISPLAY=" + *d + ", not " +
                   display_ + ": a launcher gave it another X server (as xvfb-run starts one)";
        }
    }
    return "it is on another X server than " + display_ + ", which the judge does not watch";
}

std::optional<std::string> Run::restarted()
{
    if (client_fd_ < 0 || client_exe_.empty() || !proc_->running()) {
        return std::nullopt;
    }
    pollfd p{client_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) {
        return std::nullopt; // the window's own process still runs
    }
    for (pid_t d : descendants(proc_->pid())) {
        if (d != client_ && exe_of(d) == client_exe_) {
            return "the window's own process " + std::to_string(client_) + " ended" +
                   (own_exit_ ? " with " + own_exit_->describe() : std::string()) +
                   ", and its launcher then started the program again, as process " +
                   std::to_string(d) + " (" + client_exe_ + ")";
        }
    }
    return std::nullopt;
}

std::optional<std::string> Run::limit_reached()
{
    if (!proc_->running()) {
        return std::nullopt;
    }
    std::vector<pid_t> tree = descendants(proc_->pid());
    tree.insert(tree.begin(), proc_->pid());
    for (pid_t p : tree) {
        // Root's processes are not held to it.
        const long uid = field(proc_file("/proc/" + std::to_string(p) + "/status"), "\nUid:");
        const long limit = process_limit(p);
        if (uid <= 0 || limit < 0) {
            continue;
        }
        if (const long tasks = tasks_of(uid, p); tasks >= limit) {
            return "process " + std::to_string(p) + " runs as user " + std::to_string(uid) +
                   ", whose threads and processes (" + std::to_string(tasks) +
                   ") are at its limit of " + std::to_string(limit) +
                   " (ulimit -u): no more can start, a thread of the renderer's among them";
        }
    }
    return std::nullopt;
}

} // namespace trix
