// One client connection to an X display, and what a test does with a window
// through it: find it by title, read its pixels, send keys, resize, close.
#pragma once

#include "trix/image.hpp"
#include "trix/size.hpp"

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trix
{

class XConnection
{
  public:
    // Throws std::runtime_error if the display cannot be opened.
    explicit XConnection(const std::string &display);
    ~XConnection();
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    Display *get() const { return dpy_; }
    void sync() const;

    // Every viewable window titled `title`.
    std::vector<Window> find_windows(const std::string &title) const;
    // A viewable window titled `title` and not in `ignore`, or 0. Where
    // several match, the one whose _NET_WM_PID is `pid` (if given) wins.
    Window find_window(const std::string &title, pid_t pid = 0,
                       const std::vector<Window> &ignore = {}) const;
    // Polls for that window until it is viewable, `deadline` passes or
    // `keep_going` says no; 0 if it never came.
    Window wait_for_window(const std::string &title, pid_t pid,
                           std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()> &keep_going,
                           const std::vector<Window> &ignore = {}) const;

    std::optional<Size> size(Window w) const;
    // The window's pixels; nothing if it is gone or cannot be read.
    // Throws std::runtime_error for a visual that is not TrueColor/DirectColor.
    std::optional<Image> capture(Window w) const;

    void resize(Window w, int width, int height) const;
    // Focus the window, then press and release the key through XTest.
    void key(Window w, KeySym sym) const;
    void keycode(Window w, KeyCode code) const;
    // Paints over part of the window from this connection, as a marker that a
    // redraw by the window's owner would wipe out.
    void fill(Window w, int x, int y, int width, int height, Rgb8 colour) const;
    // Asks the owner to close the window, as a window manager does.
    void send_delete(Window w) const;

    bool has_xtest() const;

  private:
    Display *dpy_ = nullptr;
};

} // namespace trix
