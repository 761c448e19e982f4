#include "trix/xwindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xauth.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace trix
{

namespace
{

// Xlib's handlers are global; each finds its connection here.
std::mutex registry_mutex;
std::map<Display *, XConnection *> registry;

XConnection *owner(Display *dpy)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry.find(dpy);
    return it == registry.end() ? nullptr : it->second;
}

int quiet_io_error(Display *)
{
    return 0;
}

struct XFreeDeleter {
    void operator()(void *p) const
    {
        if (p) {
            XFree(p);
        }
    }
};

int mask_shift(unsigned long mask)
{
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

void collect(const XConnection &x, Window w, const std::string &title, std::vector<Window> &found)
{
    Display *dpy = x.get();
    if (x.title(w) == title && x.viewable(w)) {
        found.push_back(w);
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!x.tolerate([&] { XQueryTree(dpy, w, &root, &parent, &children, &n); }) && children) {
        std::unique_ptr<Window, XFreeDeleter> guard(children);
        for (unsigned int i = 0; i < n; ++i) {
            collect(x, children[i], title, found);
        }
    }
}

} // namespace

int on_x_error(Display *dpy, XErrorEvent *e)
{
    XConnection *x = owner(dpy);
    if (!x) {
        return 0;
    }
    if (x->tolerating_) {
        if (!x->tolerated_) {
            x->tolerated_ = e->error_code;
        }
    } else if (x->error_.empty()) {
        x->error_ = x->describe_error(*e);
    }
    return 0;
}

Display *open_display(const std::string &display, const std::string &xauthority)
{
    static std::mutex opening;
    static const std::string kName = "MIT-MAGIC-COOKIE-1";
    std::string cookie;
    if (!xauthority.empty()) {
        FILE *f = fopen(xauthority.c_str(), "rbe");
        if (!f) {
            throw std::runtime_error("cannot read " + xauthority + ": " + strerror(errno));
        }
        while (Xauth *a = XauReadAuth(f)) {
            if (cookie.empty() && std::string(a->name, a->name_length) == kName) {
                cookie.assign(a->data, a->data_length);
            }
            XauDisposeAuth(a);
        }
        fclose(f);
        if (cookie.empty()) {
            throw std::runtime_error(xauthority + " holds no MIT-MAGIC-COOKIE-1");
        }
    }
    std::lock_guard<std::mutex> lock(opening);
    if (cookie.empty()) {
        return XOpenDisplay(display.c_str());
    }
    XSetAuthorization(const_cast<char *>(kName.c_str()), static_cast<int>(kName.size()),
                      cookie.data(), static_cast<int>(cookie.size()));
    Display *dpy = XOpenDisplay(display.c_str());
    XSetAuthorization(nullptr, 0, nullptr, 0); // Xlib's own choice again
    return dpy;
}

// Returning lets Xlib mark the display dead instead of exiting the process;
// every later call then fails fast and check() reports it.
void on_x_lost(Display *, void *data)
{
    static_cast<XConnection *>(data)->lost_ = true;
}

XConnection::XConnection(const std::string &display, const std::string &xauthority) : name_(display)
{
    dpy_ = open_display(display, xauthority);
    if (!dpy_) {
        throw std::runtime_error("cannot open X display " +
                                 (display.empty() ? "(unset)" : display));
    }
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        registry[dpy_] = this;
    }
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(quiet_io_error);
    XSetIOErrorExitHandler(dpy_, on_x_lost, this);
}

XConnection::~XConnection()
{
    if (!dpy_) {
        return;
    }
    if (!lost_) {
        XCloseDisplay(dpy_);
    }
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.erase(dpy_);
}

std::string XConnection::describe_error(const XErrorEvent &e) const
{
    char text[256] = "";
    XGetErrorText(dpy_, e.error_code, text, sizeof text);
    std::string req = std::to_string(e.request_code);
    char name[128] = "";
    XGetErrorDatabaseText(dpy_, "XRequest", req.c_str(), "", name, sizeof name);
    char buf[512];
    snprintf(buf, sizeof buf, "X error on %s: %s in request %s (%d.%d) for resource 0x%lx",
             name_.c_str(), text, *name ? name : "of an extension", e.request_code, e.minor_code,
             e.resourceid);
    return buf;
}

void XConnection::check() const
{
    if (lost_) {
        throw XLost("the connection to the X server " + name_ + " was lost");
    }
    if (!error_.empty()) {
        std::string e;
        std::swap(e, error_);
        throw XError(e);
    }
}

void XConnection::sync() const
{
    if (!lost_) {
        XSync(dpy_, False);
    }
    check();
}

int XConnection::tolerate(const std::function<void()> &requests) const
{
    check();
    ++tolerating_;
    tolerated_ = 0;
    requests();
    if (!lost_) {
        XSync(dpy_, False);
    }
    --tolerating_;
    int code = tolerated_;
    tolerated_ = 0;
    check();
    return code;
}

bool XConnection::has_extension(const char *name) const
{
    int op, ev, err;
    return XQueryExtension(dpy_, name, &op, &ev, &err);
}

std::vector<Window> XConnection::find_windows(const std::string &title) const
{
    std::vector<Window> found;
    collect(*this, DefaultRootWindow(dpy_), title, found);
    return found;
}

std::string XConnection::title(Window w) const
{
    char *name = nullptr;
    Status ok = 0;
    if (tolerate([&] { ok = XFetchName(dpy_, w, &name); }) || !ok || !name) {
        return {};
    }
    std::string s(name);
    XFree(name);
    return s;
}

std::optional<pid_t> XConnection::client_pid(Window w) const
{
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue *values = nullptr;
    if (tolerate([&] { XResQueryClientIds(dpy_, 1, &spec, &n, &values); }) || !values) {
        return std::nullopt;
    }
    std::optional<pid_t> pid;
    for (long i = 0; i < n; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
            pid_t p = XResGetClientPid(&values[i]);
            if (p > 0) {
                pid = p;
            }
        }
    }
    XResClientIdsDestroy(n, values);
    return pid;
}

std::optional<Size> XConnection::size(Window w) const
{
    XWindowAttributes a;
    Status ok = 0;
    if (tolerate([&] { ok = XGetWindowAttributes(dpy_, w, &a); }) || !ok) {
        return std::nullopt;
    }
    return Size{a.width, a.height};
}

bool XConnection::viewable(Window w) const
{
    XWindowAttributes a;
    Status ok = 0;
    return !tolerate([&] { ok = XGetWindowAttributes(dpy_, w, &a); }) && ok &&
           a.map_state == IsViewable;
}

void XConnection::redirect(Window w) const
{
    if (tolerate([&] { XCompositeRedirectWindow(dpy_, w, CompositeRedirectAutomatic); }) == 0) {
        redirected_.push_back(w);
    }
}

std::optional<Image> XConnection::capture(Window w) const
{
    XWindowAttributes a;
    Status ok = 0;
    if (tolerate([&] { ok = XGetWindowAttributes(dpy_, w, &a); }) || !ok ||
        a.map_state != IsViewable) {
        return std::nullopt;
    }
    if (a.visual->c_class != TrueColor && a.visual->c_class != DirectColor) {
        throw std::runtime_error("window visual is not TrueColor or DirectColor");
    }
    // A redirected window's own pixmap holds all it drew, covered or not; it
    // is a new pixmap after every resize, so it is named for each capture.
    const bool own = std::find(redirected_.begin(), redirected_.end(), w) != redirected_.end();
    XImage *xi = nullptr;
    Pixmap pixmap = 0;
    int failed = tolerate([&] {
        if (own) {
            pixmap = XCompositeNameWindowPixmap(dpy_, w);
        }
        xi = XGetImage(dpy_, own ? pixmap : w, 0, 0, static_cast<unsigned>(a.width),
                       static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (pixmap) {
            XFreePixmap(dpy_, pixmap);
        }
    });
    auto destroy = [](XImage *i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> guard(xi, destroy);
    if (failed || !xi) {
        return std::nullopt;
    }
    // A pixmap's image carries no visual: the masks are the window's.
    const unsigned long masks[3] = {a.visual->red_mask, a.visual->green_mask, a.visual->blue_mask};
    if (xi->format != ZPixmap || !masks[0] || !masks[1] || !masks[2]) {
        throw std::runtime_error("unexpected image format from XGetImage");
    }
    PixelFormat format;
    for (int c = 0; c < 3; ++c) {
        format.mask[c] = static_cast<std::uint32_t>(masks[c]);
    }
    Image img = image_from_rows(xi->width, xi->height, format, xi->bits_per_pixel,
                                xi->bytes_per_line, xi->data, xi->byte_order == LSBFirst);
    return img;
}

void XConnection::resize(Window w, int width, int height) const
{
    tolerate([&] {
        XResizeWindow(dpy_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    });
}

void XConnection::keycode(Window w, KeyCode code) const
{
    tolerate([&] {
        XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    });
}

void XConnection::key(Window w, KeySym sym) const
{
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) {
        throw std::runtime_error(std::string("no key sends ") + XKeysymToString(sym));
    }
    keycode(w, code);
}

void XConnection::send_key(Window w, KeySym sym) const
{
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) {
        throw std::runtime_error(std::string("no key sends ") + XKeysymToString(sym));
    }
    XEvent ev{};
    ev.xkey.display = dpy_;
    ev.xkey.window = w;
    ev.xkey.root = DefaultRootWindow(dpy_);
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = code;
    tolerate([&] {
        ev.xkey.type = KeyPress;
        XSendEvent(dpy_, w, True, KeyPressMask, &ev);
        ev.xkey.type = KeyRelease;
        XSendEvent(dpy_, w, True, KeyReleaseMask, &ev);
    });
}

void XConnection::fill(Window w, int x, int y, int width, int height, Rgb8 colour) const
{
    XWindowAttributes a;
    Status ok = 0;
    if (tolerate([&] { ok = XGetWindowAttributes(dpy_, w, &a); }) || !ok) {
        return;
    }
    auto channel = [](std::uint8_t v, unsigned long mask) {
        int shift = mask_shift(mask);
        unsigned long maxv = mask >> shift;
        return ((static_cast<unsigned long>(v) * maxv + 127) / 255) << shift;
    };
    unsigned long pixel = channel(colour.r, a.visual->red_mask) |
                          channel(colour.g, a.visual->green_mask) |
                          channel(colour.b, a.visual->blue_mask);
    tolerate([&] {
        GC gc = XCreateGC(dpy_, w, 0, nullptr);
        XSetForeground(dpy_, gc, pixel);
        XFillRectangle(dpy_, w, gc, x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
        XFreeGC(dpy_, gc);
    });
}

void XConnection::expose(Window w) const
{
    tolerate([&] { XClearArea(dpy_, w, 0, 0, 0, 0, True); });
}

void XConnection::send_delete(Window w) const
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    tolerate([&] { XSendEvent(dpy_, w, False, NoEventMask, &ev); });
}

} // namespace trix
