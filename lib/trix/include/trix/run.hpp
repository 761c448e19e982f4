// One run of the program under test: the X server (a private one, or an
// existing display), the connection, the program with its arguments and
// environment, its window and one deadline, with the steps every tool and
// test takes: find the window, wait for a finished frame, hold it, resize,
// send Escape, wait for the end.
#pragma once

#include "trix/check.hpp"
#include "trix/exit_watch.hpp"
#include "trix/process.hpp"
#include "trix/scene.hpp"
#include "trix/size.hpp"
#include "trix/watchdog.hpp"
#include "trix/xserver.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib stays out: what a caller does with the connection needs xwindow.hpp.
union _XEvent;

namespace trix
{

class XConnection; // trix/xwindow.hpp

inline const char *const kWindowTitle = scene::title;

struct RunOptions {
    std::string program;
    std::vector<std::string> args;     // the program's own arguments
    std::vector<std::string> launcher; // runs the program: {"valgrind", "-q"}
    std::map<std::string, std::string> env;
    std::string display;                       // an existing display; empty for a private server
    std::string server = "xvfb";               // the kind of private server
    int depth = 24;                            // of a private server
    Size largest{scene::width, scene::height}; // the largest window the run asks for
    std::chrono::milliseconds timeout{30000};
    // Where the program's own first frame cannot be seen (a window manager
    // showed the window before the judge could watch it), paint the marker
    // and judge the redraw the judge asks for instead of giving up.
    bool accept_redraw = false;
    // Where no window manager runs, be one until the program's window is
    // shown, so that its first frame is seen whatever the timing. The caller
    // must then keep the run's events going (window(), frame()): a map
    // waits for it.
    bool manage = false;
};

class Run : public RunSteps
{
  public:
    // Starts a private server unless `opt.display` names one (or `shared`
    // is given, a private server kept across runs), connects, checks what the
    // judgement needs and starts the program. Throws RunError.
    explicit Run(RunOptions opt, Server *shared = nullptr);
    ~Run() override; // bounded: the program's whole process group, then the server
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    const std::string &display() const { return display_; }
    // The judge maps the program's windows itself (it holds the root's
    // redirect: no window manager runs), so it sees the first frame whatever
    // the timing.
    bool maps_windows() const override { return owner_; }
    // The X server stopped answering past a deadline: the connection was
    // shut down, and what waited on it failed as lost.
    bool unresponsive() const { return watchdog_ && watchdog_->fired(); }
    bool private_server() const { return server_ != nullptr || shared_ != nullptr; }
    // The private server, if any: its kind and (for Weston) its runtime folder.
    const Server *server() const { return server_ ? server_.get() : shared_; }
    XConnection &x() { return *x_; }
    Process &proc() { return *proc_; }
    Clock::time_point started() const override { return t0_; }
    Clock::time_point deadline() const override { return t0_ + opt_.timeout; }
    // A fresh deadline from now, for a stage after the first.
    Clock::time_point deadline_from_now() const override { return Clock::now() + opt_.timeout; }

    // The program's own window (made by its X client's process or one of
    // that process's descendants, titled "First Tri", viewable); 0 if the
    // program ended or the deadline passed first.
    WindowId window(Clock::time_point deadline) override;
    WindowId window() const { return win_; }
    // After window() found none while the program runs: true if a window
    // manager runs on the display, the program has made its titled window,
    // and it sleeps waiting for the X server with nothing unread (as GLUT
    // does for the map it asked for): the window manager keeps the window
    // from view, not the program.
    bool kept_from_view() override;
    bool was_shown() const override { return win_ || shown_; }
    bool server_answers() override;

    // The frame the program drew of its own accord since the window was
    // shown or last resized: waits until the program has finished drawing
    // and reads the window. Pixels that still show the marker are waited for
    // until `patience` passes with no damage (an asynchronous present). Not
    // final if the program ended or the deadline passed; `unseen` if the
    // window was shown or resized before the marker was in place, unless
    // the run accepts a redraw, which is then asked for.
    Frame frame(Clock::time_point deadline,
                std::chrono::milliseconds patience = std::chrono::milliseconds(150)) override;
    // Waits until the program and its driver are idle: every thread waits,
    // the main one on its X connection with nothing unread, and no damage
    // for a quiet spell; false if it ended or the deadline passed.
    // `quieting`, if given, is called while the program is idle and only
    // the quiet spell is still to pass.
    bool settle(Clock::time_point deadline, const std::function<void()> &quieting = {});
    // Watches the window for `hold` after a finished frame, then looks once
    // more: any change from `seen` is reported, with the window as it was
    // read then.
    Hold hold(const Image &seen, std::chrono::milliseconds hold) override;
    // Asks for a new size and waits until the window has it, or until a
    // window manager has given it another; the size it has.
    Size resize(Size want) override;
    Size size() const override { return size_; }
    std::string wm_name() const override;
    std::optional<Size> made_at() const override;

    // Presses Escape for the program: a real key on a private server, a
    // synthetic event (send_event set) sent to its window elsewhere.
    void escape() override;
    bool real_escape() const override { return real_escape_; }
    std::optional<Exit> wait_exit(std::chrono::milliseconds timeout) override;
    std::optional<std::string> exit_unseen() const override { return exit_unseen_; }

    // The program, as the judgement sees it.
    bool running() override { return proc_->running(); }
    std::optional<Exit> exit_info() const override
    {
        return own_exit_ ? own_exit_ : proc_->exit_info();
    }
    // Ends the program now: behind a launcher, the processes below it by
    // SIGTERM first, with kEndGrace for the launcher to clean up after
    // them; then whatever is left of its tree is killed.
    void end() override;
    static constexpr std::chrono::milliseconds kEndGrace{2000};
    Output out() const override { return proc_->out_kept(); }
    Output err() const override { return proc_->err_kept(); }
    long peak_rss_kib() const override { return proc_->peak_rss_kib(); }
    std::string maps() const override;
    std::optional<std::string> stopped_answering() const override;
    // The program's environment, from /proc and the display (RunSteps').
    std::optional<std::string> window_elsewhere() override { return elsewhere_; }
    std::optional<std::string> restarted() override;
    std::optional<std::string> limit_reached() override;

  private:
    void pump(Clock::time_point until);
    void look_early(); // a look at the first frame as it is drawn, with the server held
    long long mark();  // the changes counted so far, the events already read handled
    void handle(_XEvent &e);
    bool ours(WindowId w) const;
    void prepare(WindowId w); // the marker, the redirect and the damage watch, before any map
    bool prepared(WindowId w) const;
    void grant(const _XEvent &e);            // a request redirected to us, as a window manager does
    void map_whole(WindowId w, bool titled); // the program reads all of the map's events at once
    std::optional<bool> idle_now();          // nothing if idleness cannot be told here
    bool seen(bool first) const;             // the stage's frame is the program's own
    std::optional<std::string> look_elsewhere(); // window_elsewhere(), looked at now
    // The program's own top-level window by its title: "First Tri", or as a
    // window manager marks a second one ("First Tri <2>").
    bool titled(WindowId w) const;
    // What the window manager did to the window as it showed it, as a cause
    // says it ("i3 resized the window to 1276x985 before the first frame"),
    // or nothing.
    std::string wm_did() const;

    RunOptions opt_;
    std::unique_ptr<Server> server_;
    Server *shared_ = nullptr;
    std::string display_;
    std::unique_ptr<XConnection> x_;
    std::unique_ptr<Watchdog> watchdog_;
    std::unique_ptr<Process> proc_;
    Clock::time_point t0_{};
    std::vector<WindowId> candidates_;            // top-level windows of our program
    std::vector<std::pair<WindowId, Size>> made_; // the size each was made at
    std::vector<WindowId> unknown_;  // top-level windows of clients with no process known
    std::vector<WindowId> prepared_; // of those, given the marker, the redirect and damage
    std::vector<WindowId> mapped_;   // of those, mapped after that
    bool shown_ = false;             // one titled as ours was mapped
    bool wm_ = false;                // we hold the root's SubstructureRedirect
    bool owner_ = false;             // we held it until the window was shown
    bool staged_ = false;            // a stage has begun
    bool real_escape_ = false;
    WindowId win_ = 0;
    pid_t client_ = 0;                      // the process of the window's X client
    int client_fd_ = -1;                    // a pidfd of it, if not the program's own
    std::unique_ptr<ExitWatch> exit_watch_; // of the client, if not the program's own
    std::optional<Exit> own_exit_;          // the client's, read by it
    std::optional<std::string> exit_unseen_;
    std::string client_exe_;               // its executable, as Escape was pressed
    std::optional<std::string> elsewhere_; // window_elsewhere()
    std::string made_maps_; // the mappings of the process that made our window, as it made it
    Size size_{};
    std::vector<std::pair<WindowId, unsigned long>> damages_;
    int damage_event_ = -1;
    bool damaged_ = false; // damage seen since reset
    Clock::time_point last_damage_{};
    bool watching_ = false; // looks are taken as damage comes, until the first whole frame
    bool look_due_ = false;
    bool looking_ = false;
    int looks_ = 0;
    bool first_unseen_ = false; // frames were drawn over between two looks
    bool map_painted_ = false;  // the server's paint of the map was counted apart
    std::optional<Image> first_drawn_;
    long first_marked_ = 0; // of first_drawn_: a frame drawn over before it covered the window
    // Until the first frame: the last early look, the damage since it, and
    // how much of that was the server's painting of the marker (an Expose).
    struct Box {
        int x, y, width, height;
    };
    std::optional<Image> last_look_;
    std::vector<Box> batch_;
    long long painted_ = 0;
    // While a frame that left marker pixels is waited on: the damage since.
    bool collecting_ = false;
    std::vector<Box> redrawn_;
    Size shown_size_{};  // the window's size when it was found shown
    bool moved_ = false; // configured by another client after it was shown
    bool configured_ = false;
    // Damage of the window, and its resizes, unmaps and the like, as they
    // are read; and the count as the frame's last look began, with its pixels.
    long long changes_ = 0;
    std::pair<const std::uint32_t *, long long> looked_{nullptr, 0};
};

} // namespace trix
