// One client connection to an X display, and what a test does with a window
// through it: find it, learn whose it is, read its own pixels, watch it
// change, send it keys, resize it.
#pragma once

#include "trix/image.hpp"
#include "trix/size.hpp"
#include "trix/xerror.hpp"

#include <X11/Xlib.h>
#include <sys/types.h>

// Xlib's status type as a type rather than its macro, which would rename
// trix::Status in whatever follows; X headers included later still see it.
#undef Status
typedef int Status;

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trix
{

// Opens `display` with the MIT-MAGIC-COOKIE-1 in the Xauthority file
// `xauthority` (a private server's), or, if that is empty, as Xlib does by
// itself (with XAUTHORITY's or ~/.Xauthority's cookie). Xlib's choice of
// authorisation is process-wide: every open here takes turns, so that a
// cookie never goes to another display. Null if the server refuses or is not
// there; throws std::runtime_error if `xauthority` holds no such cookie.
Display *open_display(const std::string &display, const std::string &xauthority = {});

class XConnection
{
  public:
    // Throws std::runtime_error if the display cannot be opened (see
    // open_display).
    explicit XConnection(const std::string &display, const std::string &xauthority = {});
    ~XConnection();
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    Display *get() const { return dpy_; }
    const std::string &name() const { return name_; }
    int fd() const { return ConnectionNumber(dpy_); }

    // A round trip; then throws XLost or XError for what happened since.
    void sync() const;
    // Throws XLost or XError for what happened since the last check.
    void check() const;
    // A round trip; false once the connection is lost (an X error since is
    // left for check()).
    bool answers() const;
    // Runs requests that may fail because a window of another client went
    // away; returns the first X error code they caused (0 for none) instead
    // of treating it as a fault.
    int tolerate(const std::function<void()> &requests) const;

    bool has_extension(const char *name) const;

    // Holds the server: no other client's request is carried out until the
    // matching ungrab(). The two nest, so that capture(), which holds the
    // server while it reads, leaves a caller's hold in place; an
    // XGrabServer of the caller's own would be ended by capture's.
    void grab() const;
    void ungrab() const;

    // Every viewable window titled `title`.
    std::vector<Window> find_windows(const std::string &title) const;
    std::string title(Window w) const;
    // The window manager's own name (_NET_WM_NAME of the window named by the
    // root's _NET_SUPPORTING_WM_CHECK, as EWMH has it); empty where none
    // says so.
    std::string wm_name() const;
    // The process of the X client that created `w` (X-Resource), if known.
    std::optional<pid_t> client_pid(Window w) const;
    std::optional<Size> size(Window w) const;
    bool viewable(Window w) const;

    // Keeps the window's contents in a pixmap of its own whatever covers it
    // or lies outside the screen (Composite), so capture() reads what the
    // program drew and nothing else.
    void redirect(Window w) const;
    // The window's pixels (from its own pixmap where redirected); nothing if
    // it is gone or not viewable. Throws std::runtime_error for a visual that
    // is not TrueColor/DirectColor. Read through shared memory (MIT-SHM)
    // where the server offers it over a local socket, else with XGetImage,
    // in bands, with the server held (grab()) while there are more than one.
    std::optional<Image> capture(Window w) const;
    // Reads the window as capture() does, but keeps one band at a time: true
    // if it is `img` still, pixel for pixel, at the same size and format;
    // false if it differs or cannot be read. No second frame is held.
    bool shows(Window w, const Image &img) const;
    // How the last capture read the pixels (Not: none has).
    enum class Read { Not, SharedMemory, GetImage };
    Read last_read() const { return last_read_; }

    void resize(Window w, int width, int height) const;
    // Press and release through XTest, to whatever has the focus after
    // focusing `w`: the way a person's key reaches the program.
    void key(Window w, KeySym sym) const;
    void keycode(Window w, KeyCode code) const;
    // Press and release sent to `w` alone, whatever has the focus.
    void send_key(Window w, KeySym sym) const;
    // Paints over part of the window from this connection.
    void fill(Window w, int x, int y, int width, int height, Rgb8 colour) const;
    // Asks the owner to redraw all of the window.
    void expose(Window w) const;
    // Asks the owner to close the window, as a window manager does.
    void send_delete(Window w) const;

  private:
    friend int on_x_error(Display *, XErrorEvent *);
    friend void on_x_lost(Display *, void *);
    std::string describe_error(const XErrorEvent &e) const;
    struct Shm;
    bool shm_ready() const;
    // Each band of `height` rows goes to `img` at its own rows or, with
    // `each`, to its first rows, handed to `each` (its first row in the
    // window, its rows) before the next is copied; a read begun afresh
    // hands them from row 0 again.
    using Band = std::function<void(const Image &, int y, int rows)>;
    std::optional<Image> read(Window w, const Band &each) const;
    bool read_shared(Drawable d, Image &img, int height, int band, int bits_per_pixel,
                     long bytes_per_line, const Band &each) const;
    bool read_through(Drawable d, Image &img, int height, int band, const Band &each) const;

    Display *dpy_ = nullptr;
    std::string name_;
    mutable bool lost_ = false;
    mutable std::string error_;  // the first unexpected error since the last check
    mutable int tolerating_ = 0; // depth of tolerate()
    mutable int tolerated_ = 0;  // the first error code seen while tolerating
    mutable int grabs_ = 0;      // depth of grab()
    mutable std::vector<Window> redirected_;
    mutable std::unique_ptr<Shm> shm_; // set up at the first capture, if it can be
    mutable bool shm_tried_ = false;
    mutable Read last_read_ = Read::Not;
};

} // namespace trix
