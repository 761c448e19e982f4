#include "trix/xwindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace trix
{

namespace
{

// Windows of the program under test come and go; an error about one of them is
// an answer ("gone"), not a reason to end the process as Xlib's default does.
std::atomic<int> last_error{0};

int record_error(Display *, XErrorEvent *e)
{
    last_error = e->error_code;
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

std::string window_title(Display *dpy, Window w)
{
    char *name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        std::string s(name);
        XFree(name);
        return s;
    }
    return {};
}

long window_pid(Display *dpy, Window w)
{
    Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
    if (pid_atom == None) {
        return 0;
    }
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) != Success ||
        !data) {
        return 0;
    }
    std::unique_ptr<unsigned char, XFreeDeleter> guard(data);
    return n == 1 && format == 32 ? *reinterpret_cast<long *>(data) : 0;
}

void collect(Display *dpy, Window w, const std::string &title, std::vector<Window> &found)
{
    if (window_title(dpy, w) == title) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) {
            found.push_back(w);
        }
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        return;
    }
    std::unique_ptr<Window, XFreeDeleter> guard(children);
    for (unsigned int i = 0; i < n; ++i) {
        collect(dpy, children[i], title, found);
    }
}

} // namespace

XConnection::XConnection(const std::string &display)
{
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) {
        throw std::runtime_error("cannot open X display " +
                                 (display.empty() ? "(unset)" : display));
    }
    XSetErrorHandler(record_error);
}

XConnection::~XConnection()
{
    if (dpy_) {
        XCloseDisplay(dpy_);
    }
}

void XConnection::sync() const
{
    XSync(dpy_, False);
}

std::vector<Window> XConnection::find_windows(const std::string &title) const
{
    std::vector<Window> found;
    collect(dpy_, DefaultRootWindow(dpy_), title, found);
    XSync(dpy_, False);
    return found;
}

Window XConnection::find_window(const std::string &title, pid_t pid,
                                const std::vector<Window> &ignore) const
{
    std::vector<Window> found;
    for (Window w : find_windows(title)) {
        if (std::find(ignore.begin(), ignore.end(), w) == ignore.end()) {
            found.push_back(w);
        }
    }
    if (found.empty()) {
        return 0;
    }
    if (pid > 0) {
        for (Window w : found) {
            if (window_pid(dpy_, w) == pid) {
                return w;
            }
        }
    }
    return found.front();
}

Window XConnection::wait_for_window(const std::string &title, pid_t pid,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()> &keep_going,
                                    const std::vector<Window> &ignore) const
{
    while (std::chrono::steady_clock::now() < deadline && keep_going()) {
        if (Window w = find_window(title, pid, ignore)) {
            return w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // poll interval
    }
    return 0;
}

std::optional<Size> XConnection::size(Window w) const
{
    XWindowAttributes a;
    last_error = 0;
    if (!XGetWindowAttributes(dpy_, w, &a) || last_error) {
        return std::nullopt;
    }
    return Size{a.width, a.height};
}

std::optional<Image> XConnection::capture(Window w) const
{
    XWindowAttributes a;
    last_error = 0;
    if (!XGetWindowAttributes(dpy_, w, &a) || last_error || a.map_state != IsViewable) {
        return std::nullopt;
    }
    if (a.visual->c_class != TrueColor && a.visual->c_class != DirectColor) {
        throw std::runtime_error("window visual is not TrueColor or DirectColor");
    }
    XImage *xi = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(a.width),
                           static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    XSync(dpy_, False);
    if (!xi || last_error) {
        if (xi) {
            XDestroyImage(xi);
        }
        return std::nullopt;
    }
    auto destroy = [](XImage *i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> guard(xi, destroy);
    if (xi->format != ZPixmap || !xi->red_mask || !xi->green_mask || !xi->blue_mask) {
        throw std::runtime_error("unexpected image format from XGetImage");
    }
    PixelFormat format;
    format.mask[0] = static_cast<std::uint32_t>(xi->red_mask);
    format.mask[1] = static_cast<std::uint32_t>(xi->green_mask);
    format.mask[2] = static_cast<std::uint32_t>(xi->blue_mask);
    Image img = image_from_rows(xi->width, xi->height, format, xi->bits_per_pixel,
                                xi->bytes_per_line, xi->data, xi->byte_order == LSBFirst);
    return img;
}

void XConnection::resize(Window w, int width, int height) const
{
    XResizeWindow(dpy_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(dpy_, False);
}

bool XConnection::has_xtest() const
{
    int ev, err, major, minor;
    return XTestQueryExtension(dpy_, &ev, &err, &major, &minor);
}

void XConnection::keycode(Window w, KeyCode code) const
{
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
}

void XConnection::key(Window w, KeySym sym) const
{
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) {
        throw std::runtime_error(std::string("no key sends ") + XKeysymToString(sym));
    }
    keycode(w, code);
}

void XConnection::fill(Window w, int x, int y, int width, int height, Rgb8 colour) const
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) {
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
    GC gc = XCreateGC(dpy_, w, 0, nullptr);
    XSetForeground(dpy_, gc, pixel);
    XFillRectangle(dpy_, w, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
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
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XSync(dpy_, False);
}

} // namespace trix
