// One run of the program under test: the X server (a private one, or an
// existing display), the connection, the program with its arguments and
// environment, its window and one deadline, with the steps every tool and
// test takes: find the window, wait for a finished frame, hold it, resize,
// send Escape, wait for the end.
#pragma once

#include "trix/process.hpp"
#include "trix/scene.hpp"
#include "trix/xserver.hpp"
#include "trix/xwindow.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trix
{

inline const char *const kWindowTitle = scene::title;

struct RunOptions {
    std::string program;
    std::vector<std::string> args;     // the program's own arguments
    std::vector<std::string> launcher; // runs the program: {"valgrind", "-q"}
    std::map<std::string, std::string> env;
    std::string display;         // an existing display; empty for a private server
    std::string server = "xvfb"; // the kind of private server
    int depth = 24;              // of a private server
    Size largest{250, 250};      // the largest window the run asks for
    std::chrono::milliseconds timeout{30000};
};

// The check itself cannot go on (exit status 2): `id` names why.
struct RunError : std::runtime_error {
    RunError(std::string id, const std::string &what) : std::runtime_error(what), id(std::move(id))
    {
    }
    std::string id;
};

// What the judge paints over the window when a stage begins (full red and
// blue, counted as such in any pixel format): a pixel that
// still shows it was not drawn by the program since.
inline constexpr Rgb8 kMarker{255, 0, 255};

struct Frame {
    std::optional<Image> image;
    Clock::time_point captured{}; // when the pixels were read
    bool final = false;           // the program had finished drawing: idle, nothing unread
    long marked = 0;              // pixels that still show the marker
};

struct Hold {
    bool changed = false;       // the window's contents changed during the hold
    std::optional<Image> image; // the last look
    bool ended = false;         // the program ended during the hold
};

class Run
{
  public:
    // Starts a private server unless `opt.display` names one (or `shared`
    // is given, a private server kept across runs), connects, checks what the
    // judgement needs and starts the program. Throws RunError.
    explicit Run(RunOptions opt, Server *shared = nullptr);
    ~Run(); // bounded: the program's whole process group, then the server
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    const std::string &display() const { return display_; }
    bool private_server() const { return server_ != nullptr || shared_ != nullptr; }
    // The private server, if any: its kind and (for Weston) its runtime folder.
    const Server *server() const { return server_ ? server_.get() : shared_; }
    XConnection &x() { return *x_; }
    Process &proc() { return *proc_; }
    Clock::time_point started() const { return t0_; }
    Clock::time_point deadline() const { return t0_ + opt_.timeout; }
    // A fresh deadline from now, for a stage after the first.
    Clock::time_point deadline_from_now() const { return Clock::now() + opt_.timeout; }

    // The program's own window (made by its X client's process or one of
    // that process's descendants, titled "First Tri", viewable); 0 if the
    // program ended or the deadline passed first.
    Window window(Clock::time_point deadline);
    Window window() const { return win_; }
    // After window() found none while the program runs: true if a window
    // manager runs on the display, the program has made its titled window,
    // and it sleeps waiting for the X server with nothing unread (as GLUT
    // does for the map it asked for): the window manager keeps the window
    // from view, not the program.
    bool kept_from_view();

    // Begins a stage (paints the marker over the window and asks for a
    // redraw), then waits until the program has finished drawing and reads
    // the window. Not final if the program ended or the deadline passed.
    Frame frame(Clock::time_point deadline);
    // Waits until the program is idle with nothing unread; false if it ended
    // or the deadline passed.
    bool settle(Clock::time_point deadline);
    // Watches the window for `hold` after a finished frame, then looks once
    // more: any change from `seen` is reported.
    Hold hold(const Image &seen, std::chrono::milliseconds hold);
    // Asks for a new size and waits until the window has it, or until a
    // window manager has given it another; the size it has.
    Size resize(Size want);
    Size size() const { return size_; }

    void escape();
    std::optional<Exit> wait_exit(std::chrono::milliseconds timeout);

  private:
    void pump(Clock::time_point until);
    void handle(XEvent &e);
    bool ours(Window w) const;
    std::optional<bool> idle_now(); // nothing if idleness cannot be told here

    RunOptions opt_;
    std::unique_ptr<Server> server_;
    Server *shared_ = nullptr;
    std::string display_;
    std::unique_ptr<XConnection> x_;
    std::unique_ptr<Process> proc_;
    Clock::time_point t0_{};
    std::vector<Window> candidates_; // top-level windows of our program
    std::vector<Window> backed_;     // of those, given the marker as background
    std::vector<Window> mapped_;     // of those, mapped after that
    bool staged_ = false;            // a stage has begun
    Window win_ = 0;
    Size size_{};
    unsigned long damage_ = 0;
    int damage_event_ = -1;
    bool damaged_ = false; // damage seen since reset
    bool configured_ = false;
};

} // namespace trix
