/*
 * Wraps one connection to an X server for finding, reading and driving windows. Requests that may
 * fail because a window has gone run inside tolerate(), which waits for the server and returns the
 * error code; errors outside it are kept in error_ until check() throws them. Xlib's error handler
 * is global, so it finds its object through a registry keyed by Display. Once the connection
 * breaks, lost_ is set and check() throws XLost. capture() and shows() share read(), which fetches
 * a window in bands, by shared memory where the server can use it and otherwise with XGetImage.
 */
#include "trix/xwindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xauth.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace trix
{

namespace
{

// A window is read in bands of about this many bytes, a few asked for at
// once: the server fills one while the last is copied out, and what they
// take stays small whatever the window's size.
constexpr long kBandBytes = 2L << 20;
// Also the number of shared segments: band i lies in segment i % kInFlight, so no more bands than
// this may be outstanding at once.
constexpr int kInFlight = 3;

// Xlib's handlers are global; each finds its connection here.
std::mutex registry_mutex;
// An entry lasts from the constructor to the destructor of its XConnection; registry_mutex guards
// it.
std::map<Display *, XConnection *> registry;

// Null for a Display that no XConnection wraps, such as the watchdog's probe, which comes straight
// from open_display().
XConnection *owner(Display *dpy)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry.find(dpy);
    return it == registry.end() ? nullptr : it->second;
}

// Takes the place of Xlib's own handler, which prints a message. What happens next is up to the
// exit handler the constructor sets.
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

// Position of the lowest set bit: 0x00ff00 gives 8. The test for zero keeps an empty mask from
// looping for ever.
int mask_shift(unsigned long mask)
{
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// Shared memory needs the server on this machine, which a Unix socket
// says; a TCP display is read through the connection, even on localhost.
bool local_socket(int fd)
{
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 && a.ss_family == AF_UNIX;
}

// Walks the tree depth first, a window before its children. Windows may vanish during the walk;
// they then have no title and no children here, and the search goes on.
void collect(const XConnection &x, Window w, const std::string &title, std::vector<Window> &found)
{
    Display *dpy = x.get();
    if (x.title(w) == title && x.viewable(w)) {
        found.push_back(w);
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!x.tolerate([&] { XQueryTree(dpy, w, &root, &parent, &children, &n); }) && children) {
        // Frees the list even when a nested call throws because the connection is lost.
        std::unique_ptr<Window, XFreeDeleter> guard(children);
        for (unsigned int i = 0; i < n; ++i) {
            collect(x, children[i], title, found);
        }
    }
}

} // namespace

// The segments the server reads windows into, attached on both sides.
struct XConnection::Shm {
    // `seg` is the server's name for the segment, `addr` the place where this process has it
    // mapped.
    struct Segment {
        xcb_shm_seg_t seg;
        void *addr;
    };
    xcb_connection_t *c = nullptr;
    std::vector<Segment> segments;

    // The server lets go of them when the connection closes.
    ~Shm()
    {
        for (const auto &s : segments) {
            shmdt(s.addr);
        }
    }
};

// Xlib calls this while reading from the server, often well after the request that failed. It only
// records, and sends no request, which Xlib forbids in an error handler.
int on_x_error(Display *dpy, XErrorEvent *e)
{
    XConnection *x = owner(dpy);
    if (!x) {
        return 0;
    }
    if (x->tolerating_) {
        // The first error counts in both modes, as later ones often just follow from it.
        if (!x->tolerated_) {
            x->tolerated_ = e->error_code;
        }
    } else if (x->error_.empty()) {
        x->error_ = x->describe_error(*e);
    }
    return 0;
}

// Returns null when the server cannot be reached, but throws when the cookie file cannot be read
// or holds no such cookie. With an empty `xauthority` Xlib looks for a cookie in its own way.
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
    // XSetAuthorization changes a setting of the whole process: without the lock two threads could
    // open their displays with each other's cookies.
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
        // Registered before the handlers are set, so that an error on this display finds its
        // object.
        registry[dpy_] = this;
    }
    // These two handlers serve the whole process and are set again by each connection; the exit
    // handler below belongs to this display and gets `this`.
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(quiet_io_error);
    XSetIOErrorExitHandler(dpy_, on_x_lost, this);
}

XConnection::~XConnection()
{
    if (!dpy_) {
        return;
    }
    // Closing talks to the server, so a lost display is left as it is.
    if (!lost_) {
        XCloseDisplay(dpy_);
    }
    // Erased after closing, since XCloseDisplay may still deliver errors, and the handler looks
    // the object up here.
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.erase(dpy_);
}

std::string XConnection::describe_error(const XErrorEvent &e) const
{
    char text[256] = "";
    XGetErrorText(dpy_, e.error_code, text, sizeof text);
    std::string req = std::to_string(e.request_code);
    char name[128] = "";
    // Core requests are found by their number in Xlib's error database. An extension's number is
    // given out by the server and has no such entry, so the empty default leads to "of an
    // extension".
    XGetErrorDatabaseText(dpy_, "XRequest", req.c_str(), "", name, sizeof name);
    char buf[512];
    // snprintf cuts an overlong text, such as one with a very long display name, to fit the
    // buffer.
    snprintf(buf, sizeof buf, "X error on %s: %s in request %s (%d.%d) for resource 0x%lx",
             name_.c_str(), text, *name ? name : "of an extension", e.request_code, e.minor_code,
             e.resourceid);
    return buf;
}

// Throws what the handlers have recorded. A loss comes first and is thrown on each call from then
// on, while an X error is thrown once.
void XConnection::check() const
{
    if (lost_) {
        throw XLost("the connection to the X server " + name_ + " was lost");
    }
    if (!error_.empty()) {
        std::string e;
        // Emptied before the throw, so the same error is not reported again and the next one can
        // be recorded.
        std::swap(e, error_);
        throw XError(e);
    }
}

// Unlike sync() it does not throw: an error kept in error_ waits for the next check().
bool XConnection::answers() const
{
    if (!lost_) {
        XSync(dpy_, False);
    }
    return !lost_;
}

void XConnection::sync() const
{
    if (!lost_) {
        XSync(dpy_, False);
    }
    check();
}

// Runs `requests` and returns the code of the first X error they caused, or 0. Errors go to
// tolerated_ instead of error_ while tolerating_ is above zero.
int XConnection::tolerate(const std::function<void()> &requests) const
{
    // An error recorded earlier is thrown here, before the requests are sent.
    check();
    ++tolerating_;
    tolerated_ = 0;
    requests();
    if (!lost_) {
        // Errors arrive later than the calls that cause them. Without this round trip one could
        // come in when tolerating_ is back at zero and be thrown as an XError.
        XSync(dpy_, False);
    }
    --tolerating_;
    int code = tolerated_;
    tolerated_ = 0;
    // Throws XLost if the connection broke meanwhile, so a returned 0 does mean that the server
    // has handled the requests.
    check();
    return code;
}

void XConnection::grab() const
{
    // Counted, so that nested pairs send a single grab and a single ungrab.
    if (grabs_++ == 0) {
        XGrabServer(dpy_);
    }
}

void XConnection::ungrab() const
{
    if (grabs_ > 0 && --grabs_ == 0) {
        XUngrabServer(dpy_);
        // The ungrab would otherwise wait in Xlib's buffer while the other clients stay locked
        // out.
        XFlush(dpy_);
    }
}

bool XConnection::has_extension(const char *name) const
{
    int op, ev, err;
    return XQueryExtension(dpy_, name, &op, &ev, &err);
}

// Searches from the root, so a window that a window manager has put into a frame is found as well.
// Several windows may match, and an empty `title` matches those without a name.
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
    // A window that has gone, one without a name and one with an unreadable name all give an empty
    // string.
    if (tolerate([&] { ok = XFetchName(dpy_, w, &name); }) || !ok || !name) {
        return {};
    }
    std::string s(name);
    XFree(name);
    return s;
}

// Names the window manager by way of the check window that the root's _NET_SUPPORTING_WM_CHECK
// points to. Empty when there is none.
std::string XConnection::wm_name() const
{
    // A property of `w` of `type` and format `format`, as bytes.
    auto property = [&](Window w, const char *name, Atom type, int format) {
        std::string value;
        Atom got = None;
        int got_format = 0;
        unsigned long n = 0, after = 0;
        unsigned char *data = nullptr;
        const Atom atom = XInternAtom(dpy_, name, False);
        const int failed = tolerate([&] {
            // The length counts 32-bit units, so at most 4096 bytes of the property are read.
            XGetWindowProperty(dpy_, w, atom, 0, 1024, False, type, &got, &got_format, &n, &after,
                               &data);
        });
        // A property of another type or format is treated like a missing one, since its bytes
        // would be misread.
        if (!failed && data && got == type && got_format == format) {
            // Xlib hands format 32 back as longs.
            value.assign(reinterpret_cast<const char *>(data),
                         n * (format == 32 ? sizeof(long) : format / 8));
        }
        if (data) {
            XFree(data);
        }
        return value;
    };
    const std::string check =
        property(DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 32);
    // Less than one long means the property is not set.
    if (check.size() < sizeof(long)) {
        return {};
    }
    // The check window names itself, or it is left from a window manager gone.
    const Window w = static_cast<Window>(*reinterpret_cast<const long *>(check.data()));
    if (property(w, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 32) != check) {
        return {};
    }
    std::string name = property(w, "_NET_WM_NAME", XInternAtom(dpy_, "UTF8_STRING", False), 8);
    // WM_NAME is the older property and serves managers that set no UTF-8 name.
    if (name.empty()) {
        name = property(w, "WM_NAME", XA_STRING, 8);
    }
    // One line of printable text: it goes into a cause.
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
               name.end());
    return name;
}

// Asks the server which process holds the window's connection, through the X-Resource extension,
// so it does not rest on a property the client sets itself. Empty when the server cannot tell.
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

// The size without the border; empty when the window has gone.
std::optional<Size> XConnection::size(Window w) const
{
    XWindowAttributes a;
    Status ok = 0;
    if (tolerate([&] { ok = XGetWindowAttributes(dpy_, w, &a); }) || !ok) {
        return std::nullopt;
    }
    return Size{a.width, a.height};
}

// Viewable means that the window and its ancestors are mapped. One that is covered by others still
// counts.
bool XConnection::viewable(Window w) const
{
    XWindowAttributes a;
    Status ok = 0;
    return !tolerate([&] { ok = XGetWindowAttributes(dpy_, w, &a); }) && ok &&
           a.map_state == IsViewable;
}

void XConnection::redirect(Window w) const
{
    // Automatic keeps the server painting the window on screen while its content is also held off
    // screen. Only windows the server accepted are noted, because read() then asks for their
    // pixmap.
    if (tolerate([&] { XCompositeRedirectWindow(dpy_, w, CompositeRedirectAutomatic); }) == 0) {
        redirected_.push_back(w);
    }
}

// Sets up the shared segments at the first call and remembers the result, failure included. After
// read() has dropped shm_, this stays false for the life of the connection.
bool XConnection::shm_ready() const
{
    if (shm_tried_) {
        return shm_ != nullptr;
    }
    shm_tried_ = true;
    xcb_connection_t *c = XGetXCBConnection(dpy_);
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!local_socket(fd()) || !ext || !ext->present) {
        return false;
    }
    auto shm = std::make_unique<Shm>();
    shm->c = c;
    std::vector<int> ids;
    std::vector<xcb_void_cookie_t> asked;
    for (int i = 0; i < kInFlight; ++i) {
        // A band fits into its segment: even 65535 pixels of four bytes make a line of under 256
        // KiB, so eight lines go into 2 MiB.
        int id = shmget(IPC_PRIVATE, static_cast<size_t>(kBandBytes), IPC_CREAT | 0600);
        void *addr = id < 0 ? nullptr : shmat(id, nullptr, 0);
        if (addr == nullptr || addr == reinterpret_cast<void *>(-1)) {
            if (id >= 0) {
                shmctl(id, IPC_RMID, nullptr);
            }
            // Too few segments now, so the count below does not match and those already made are
            // given back.
            break;
        }
        ids.push_back(id);
        shm->segments.push_back({xcb_generate_id(c), addr});
        // Checked requests report their errors to xcb_request_check and not to Xlib's handler.
        // They are all sent before the first answer is waited for. The last argument, 0, lets the
        // server write.
        asked.push_back(
            xcb_shm_attach_checked(c, shm->segments.back().seg, static_cast<std::uint32_t>(id), 0));
    }
    std::vector<xcb_shm_seg_t> attached;
    for (size_t i = 0; i < asked.size(); ++i) {
        if (xcb_generic_error_t *e = xcb_request_check(c, asked[i])) {
            free(e);
        } else {
            attached.push_back(shm->segments[i].seg);
        }
    }
    // Removed as soon as the server holds them: they go with the last of the
    // two processes to let go, however either ends.
    for (int id : ids) {
        shmctl(id, IPC_RMID, nullptr);
    }
    // All or none: read_shared() counts on kInFlight segments.
    if (attached.size() == static_cast<size_t>(kInFlight)) {
        shm_ = std::move(shm);
    } else {
        // A server that cannot see this machine's segments (another IPC
        // namespace) refuses them: read through the connection instead.
        for (auto seg : attached) {
            free(xcb_request_check(c, xcb_shm_detach_checked(c, seg)));
        }
    }
    if (xcb_connection_has_error(c)) {
        // Calls to xcb go past Xlib's handlers, so a loss has to be noted by hand here.
        lost_ = true;
    }
    return shm_ != nullptr;
}

// Keeps up to kInFlight requests under way, copies the bands out in order and asks for one more
// after each copy. False means that some reply failed or was too short.
bool XConnection::read_shared(Drawable d, Image &img, int height, int band, int bits_per_pixel,
                              long bytes_per_line, const Band &each) const
{
    xcb_connection_t *c = shm_->c;
    // Rounded up: 1080 rows in bands of 273 give 4 bands, the last of 261 rows.
    const int bands = (height + band - 1) / band;
    const bool lsb = ImageByteOrder(dpy_) == LSBFirst;
    std::vector<xcb_shm_get_image_cookie_t> cookies(static_cast<size_t>(bands));
    int asked = 0;
    auto ask = [&] {
        const int y = asked * band;
        cookies[static_cast<size_t>(asked)] = xcb_shm_get_image(
            c, static_cast<xcb_drawable_t>(d), 0, static_cast<std::int16_t>(y),
            static_cast<std::uint16_t>(img.width),
            static_cast<std::uint16_t>(std::min(band, height - y)), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
            shm_->segments[static_cast<size_t>(asked % kInFlight)].seg, 0);
        ++asked;
    };
    while (asked < std::min(kInFlight, bands)) {
        ask();
    }
    // xcb holds requests back in a buffer; they are sent here so that the server can work while
    // the replies are waited for.
    xcb_flush(c);
    bool ok = true;
    // After a failure the replies already asked for are only collected.
    for (int i = 0; i < asked; ++i) {
        xcb_generic_error_t *e = nullptr;
        xcb_shm_get_image_reply_t *r =
            xcb_shm_get_image_reply(c, cookies[static_cast<size_t>(i)], &e);
        const int y = i * band, rows = std::min(band, height - y);
        // Once false, `ok` stays false. The size is tested before the copy, so that no rows are
        // taken which the server did not write.
        ok = ok && r && !e && r->size >= static_cast<std::uint32_t>(bytes_per_line * rows);
        free(r);
        free(e);
        if (ok) {
            // With `each`, the image holds a single band and is filled from row 0 again every
            // time; otherwise band i goes to its own rows.
            copy_rows(
                img, each ? 0 : y, rows, bits_per_pixel, static_cast<int>(bytes_per_line),
                static_cast<const char *>(shm_->segments[static_cast<size_t>(i % kInFlight)].addr),
                lsb);
            if (each) {
                each(img, y, rows);
            }
            if (asked < bands) {
                // The new band uses the segment just copied out: after band 0 comes band 3, and 3
                // % 3 is 0. Asking before the copy would let the server overwrite it.
                ask();
                xcb_flush(c);
            }
        }
    }
    if (xcb_connection_has_error(c)) {
        lost_ = true;
    }
    return ok;
}

// Slower than read_shared(), with one round trip for each band, but it works over any connection.
// An X error shows as a null image, and the caller's tolerate() takes its code.
bool XConnection::read_through(Drawable d, Image &img, int height, int band, const Band &each) const
{
    for (int y = 0; y < height; y += band) {
        const int rows = std::min(band, height - y);
        XImage *xi = XGetImage(dpy_, d, 0, y, static_cast<unsigned>(img.width),
                               static_cast<unsigned>(rows), AllPlanes, ZPixmap);
        if (!xi) {
            return false;
        }
        // The image is compared with what was asked for before copy_rows trusts its sizes.
        const bool fits = xi->format == ZPixmap && xi->width == img.width && xi->height == rows &&
                          rows_supported(xi->width, xi->bits_per_pixel, xi->bytes_per_line);
        if (fits) {
            copy_rows(img, each ? 0 : y, rows, xi->bits_per_pixel, xi->bytes_per_line, xi->data,
                      xi->byte_order == LSBFirst);
        }
        XDestroyImage(xi);
        if (!fits) {
            return false;
        }
        if (each) {
            each(img, y, rows);
        }
    }
    return true;
}

std::optional<Image> XConnection::capture(Window w) const
{
    return read(w, {});
}

// Compares band by band, so no second full image is held. False also when the window cannot be
// read.
bool XConnection::shows(Window w, const Image &seen) const
{
    bool same = true;
    int through = 0; // rows compared so far
    auto band = read(w, [&](const Image &img, int y, int rows) {
        // Row 0 starts the comparison afresh: when shared memory fails part of the way, read()
        // begins again with read_through(), and the outcome of the first try must not count.
        if (y == 0) {
            same = true;
            through = 0;
        }
        const long n = static_cast<long>(rows) * img.width;
        // The order matters: width and height are tested before std::equal, which would otherwise
        // run past the end of seen.pixels.
        same = same && y == through && img.width == seen.width && img.format == seen.format &&
               y + rows <= seen.height &&
               std::equal(img.pixels.begin(), img.pixels.begin() + n,
                          seen.pixels.begin() + static_cast<long>(y) * seen.width);
        through = y + rows;
    });
    // The rows must reach the full height: a window that shows just the upper part of `seen` is no
    // match.
    return band && same && through == seen.height;
}

// Reads the window whole, or hands it to `each` in bands from top to bottom. Empty when the window
// is not viewable or fails to be read; throws on a pixel format it cannot decode.
std::optional<Image> XConnection::read(Window w, const Band &each) const
{
    XWindowAttributes a;
    Status ok = 0;
    if (tolerate([&] { ok = XGetWindowAttributes(dpy_, w, &a); }) || !ok ||
        a.map_state != IsViewable) {
        return std::nullopt;
    }
    // With other visual classes a pixel is an index into a colour map, and the masks would say
    // nothing about its colour.
    if (a.visual->c_class != TrueColor && a.visual->c_class != DirectColor) {
        throw std::runtime_error("window visual is not TrueColor or DirectColor");
    }
    // A pixmap's image carries no visual: the masks are the window's.
    const unsigned long masks[3] = {a.visual->red_mask, a.visual->green_mask, a.visual->blue_mask};
    int bits_per_pixel = 0, pad = 0, n = 0;
    // The depth alone does not tell how pixels are stored: depth 24 commonly takes 32 bits. The
    // server lists this for each depth.
    if (XPixmapFormatValues *f = XListPixmapFormats(dpy_, &n)) {
        for (int i = 0; i < n; ++i) {
            if (f[i].depth == a.depth) {
                bits_per_pixel = f[i].bits_per_pixel;
                pad = f[i].scanline_pad;
            }
        }
        XFree(f);
    }
    // Lines are filled up to whole units of `pad` bits: 101 pixels of 24 bits are 2424 bits, which
    // take 76 units of 32 bits, or 304 bytes.
    const long bytes_per_line =
        pad > 0 ? (static_cast<long>(a.width) * bits_per_pixel + pad - 1) / pad * (pad / 8) : 0;
    if (!masks[0] || !masks[1] || !masks[2] ||
        !rows_supported(a.width, bits_per_pixel, bytes_per_line)) {
        throw std::runtime_error("unexpected image format: depth " + std::to_string(a.depth) +
                                 ", " + std::to_string(bits_per_pixel) + " bits per pixel");
    }
    Image img;
    img.width = a.width;
    img.height = a.height;
    for (int c = 0; c < 3; ++c) {
        img.format.mask[c] = static_cast<std::uint32_t>(masks[c]);
    }
    // As many rows as fit into kBandBytes, at least one and at most the whole window: at 7680
    // bytes a line, 273.
    const int band =
        static_cast<int>(std::clamp(kBandBytes / bytes_per_line, 1L, static_cast<long>(a.height)));
    // Handed out band by band, the image holds one band.
    if (each) {
        img.height = band;
    }
    img.pixels.resize(static_cast<size_t>(a.width) * img.height);
    // A redirected window's own pixmap holds all it drew, covered or not; it
    // is a new pixmap after every resize, so it is named for each capture.
    const bool own = std::find(redirected_.begin(), redirected_.end(), w) != redirected_.end();
    // One full attempt in either way. It runs inside tolerate(), so a window that goes or shrinks
    // halfway makes the attempt fail without throwing an XError.
    auto read_all = [&](bool shared) {
        bool done = false;
        Pixmap pixmap = 0;
        int failed = tolerate([&] {
            // No other client's request comes between two bands: they are of
            // one picture.
            if (band < a.height) {
                // Needed only for several bands, as a single request already gives one picture.
                grab();
            }
            if (own) {
                pixmap = XCompositeNameWindowPixmap(dpy_, w);
            }
            const Drawable d = own ? pixmap : w;
            done = shared
                       ? read_shared(d, img, a.height, band, bits_per_pixel, bytes_per_line, each)
                       : read_through(d, img, a.height, band, each);
            // Frees the name this capture made; the window keeps its own storage.
            if (pixmap) {
                XFreePixmap(dpy_, pixmap);
            }
            if (band < a.height) {
                ungrab();
            }
        });
        // Both are needed: `done` tells of missing or short replies, `failed` of X errors, such as
        // a pixmap that could not be named.
        return done && !failed;
    };
    if (shm_ready()) {
        if (read_all(true)) {
            last_read_ = Read::SharedMemory;
            return img;
        }
        check();
    }
    // If this fails too, the window is the likely cause, and the segments are kept for the next
    // capture.
    if (!read_all(false)) {
        return std::nullopt;
    }
    // Read through the connection where shared memory failed: the segments
    // are of no use on this server.
    if (shm_) {
        for (const auto &seg : shm_->segments) {
            free(xcb_request_check(shm_->c, xcb_shm_detach_checked(shm_->c, seg.seg)));
        }
        // Its destructor unmaps the segments on this side, after the server was told to detach
        // above.
        shm_.reset();
    }
    last_read_ = Read::GetImage;
    return img;
}

// On return the server has handled the request. A window manager may still choose another size,
// and the client may not have redrawn yet.
void XConnection::resize(Window w, int width, int height) const
{
    tolerate([&] {
        XResizeWindow(dpy_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    });
}

// Gives `w` the focus, then presses and releases the key through XTEST, which the server handles
// like real input. The focus has to come first, since key events go to the window that holds it.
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
    // 0 means that no key of the current keyboard mapping produces the symbol. Modifiers are not
    // pressed for it.
    if (code == 0) {
        throw std::runtime_error(std::string("no key sends ") + XKeysymToString(sym));
    }
    keycode(w, code);
}

// Sends the key events straight to `w`, whatever holds the focus. They carry the mark of
// XSendEvent, and some clients ignore such events; key() takes the way of real input.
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
        // True lets the event go up to an ancestor when no client has selected key presses on `w`
        // itself.
        XSendEvent(dpy_, w, True, KeyPressMask, &ev);
        ev.xkey.type = KeyRelease;
        XSendEvent(dpy_, w, True, KeyReleaseMask, &ev);
    });
}

// Paints a rectangle into the window from outside its client, which may draw over it at its next
// redraw.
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
        // Scales 0..255 to the channel's range with rounding: 128 in a 5-bit mask gives (128 * 31
        // + 127) / 255 = 16, and 255 gives 31.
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
    // A width and height of 0 reach to the window's far edges. True asks for Expose events, so the
    // client redraws what is cleared here.
    tolerate([&] { XClearArea(dpy_, w, 0, 0, 0, 0, True); });
}

// Asks the client to close the window, as a window manager's close button does. The client
// decides, so the window may still be there on return.
void XConnection::send_delete(Window w) const
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window.
    tolerate([&] { XSendEvent(dpy_, w, False, NoEventMask, &ev); });
}

} // namespace trix
