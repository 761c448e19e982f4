/*
 * Keeps one X server running from case to case, and starts another when there is none or the kept
 * one no longer fits. for_case compares kind, depth and screen with what is asked, then clean
 * compares a new census with fresh_, the census taken right after the start; a mismatch ends the
 * server and a new one replaces it. spoil marks the current server as unfit, which clean reports
 * before it looks at anything else.
 */
#include "trix/kept.hpp"

#include "trix/groups.hpp"
#include "trix/xwindow.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace trix
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

// A server that answers a new client soon enough to judge on.
constexpr auto kAnswer = 5s;
// The last case's connections close as its processes end, but the server
// counts them gone only once it has read their end: looked at again until
// then (it has no event for it).
constexpr auto kSettle = 2s;

} // namespace

KeptServer::KeptServer()
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp fills in the XXXXXX in place, so dir_ is the real
    // name only once it succeeds.
    dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/trix-kept-XXXXXX";
    if (!mkdtemp(dir_.data())) {
        throw std::runtime_error("cannot make a directory for a kept server: " +
                                 std::string(strerror(errno)));
    }
    own_path(dir_);
    file_ = dir_ + "/server.json";
    own_path(file_);
}

KeptServer::~KeptServer()
{
    // The server ends before its directory is removed, and the paths stay registered until after
    // the removal.
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    disown_path(file_);
    disown_path(dir_);
}

void KeptServer::spoil(const std::string &why)
{
    // The first reason is kept, and it lasts until for_case starts the next server.
    if (server_ && spoiled_.empty()) {
        spoiled_ = why;
    }
}

KeptServer::Census KeptServer::census() const
{
    // Xlib's own state (its extensions' list of displays) is shared by every
    // connection and unlocked unless XInitThreads was called: one worker's
    // look at a time.
    static std::mutex looking;
    std::lock_guard<std::mutex> lock(looking);
    Census c;
    try {
        XConnection x(server_->display(), server_->xauthority());
        Display *dpy = x.get();
        int n = 0;
        XResClient *clients = nullptr;
        if (!XResQueryClients(dpy, &n, &clients)) {
            c.error = "it lacks X-Resource";
            return c;
        }
        XFree(clients);
        // This look's own connection is counted too, in fresh_ as in later looks, so the two stay
        // comparable.
        c.clients = n;
        Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes a;
                // A window may vanish between XQueryTree and this call, so its attributes are read
                // only when no X error came back.
                if (x.tolerate([&] { XGetWindowAttributes(dpy, children[i], &a); }) == 0 &&
                    a.map_state == IsViewable) {
                    ++c.shown;
                }
            }
            XFree(children);
        }
        c.screen = {DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
        x.sync(); // an X error since is a fault of the look
    } catch (const std::exception &e) {
        // Counts filled in before the throw stay in c, so error must be checked before they are
        // used.
        c.error = e.what();
    }
    return c;
}

bool KeptServer::clean(std::string &why) const
{
    if (!spoiled_.empty()) {
        why = spoiled_;
        return false;
    }
    if (server_->ended()) {
        why = "the server had ended";
        return false;
    }
    std::string no;
    if (!server_->answers(Clock::now() + kAnswer, no)) {
        why = "the server did not answer: " + no;
        return false;
    }
    const auto until = Clock::now() + kSettle;
    for (;;) {
        const Census now = census();
        if (!now.error.empty()) {
            why = "the server could not be looked at: " + now.error;
            return false;
        }
        // A changed size fails at once; only clients and windows get time to settle.
        if (now.screen.width != fresh_.screen.width || now.screen.height != fresh_.screen.height) {
            why = "the case before left the screen at " + now.screen.str();
            return false;
        }
        // With 2 clients in fresh_ and 3 now, the loop keeps looking, 5 ms apart, until kSettle
        // has passed, then reports 1 client left.
        if (now.clients <= fresh_.clients && now.shown <= fresh_.shown) {
            return true;
        }
        if (Clock::now() >= until) {
            why = "the case before left " + std::to_string(now.clients - fresh_.clients) +
                  " client(s) and " + std::to_string(now.shown - fresh_.shown) + " window(s) on it";
            return false;
        }
        std::this_thread::sleep_for(5ms); // no event says a client has gone
    }
}

// The returned reference holds until a later call drops the server or this object is destroyed.
// why_fresh stays empty when the server is reused or there was none before.
const Server &KeptServer::for_case(const std::string &kind, Size largest, int depth,
                                   std::string &why_fresh)
{
    why_fresh.clear();
    if (server_) {
        const Size screen = screen_for(largest);
        if (kind != server_->name() || depth != server_->depth() ||
            screen.width != server_->screen().width || screen.height != server_->screen().height) {
            why_fresh = "this case needs a screen of " + screen.str() + " (" + kind + ", depth " +
                        std::to_string(depth) + ")";
        } else if (clean(why_fresh)) {
            return *server_;
        }
        server_.reset();
        ++replaced_;
    }
    spoiled_.clear();
    server_ = start_server(kind, largest, depth, 30s);
    ++started_;
    // The baseline must be taken before a case gets the server, or that case's leftovers would
    // count as normal.
    fresh_ = census();
    if (!fresh_.error.empty()) {
        const std::string error = fresh_.error;
        server_.reset();
        throw std::runtime_error("a fresh " + kind + " could not be looked at: " + error);
    }
    describe_server(*server_, file_);
    return *server_;
}

} // namespace trix
