// The judgement of tri-param: the stages a run goes through (its window, a
// first frame, a resized one, the end on Escape), the cause each way of
// going wrong is given, the program's output contract, and every output of
// the result. Over a small interface of the run, so that the judgement can
// be tried on recorded frames without a process or an X server.
#pragma once

#include "trix/ci.hpp"
#include "trix/image.hpp"
#include "trix/process.hpp"
#include "trix/result.hpp"
#include "trix/size.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trix
{

class Server;

// What the program prints on standard output when the implementation lacks
// the extension, and nothing else.
inline constexpr const char *kMissingExtension = "Error: GL_ARB_fragment_program not supported!\n";

// The three lines from the start of the program's standard output.
Diagnostics parse_diagnostics(const std::string &out);

struct CheckOptions {
    std::string program;
    std::vector<std::string> args; // the program's own
    std::string display;           // an existing display; empty for a private server
    std::string server = "xvfb";   // the kind of private server
    int depth = 24;
    // A private server another process started and keeps across its cases
    // (LentServer's description), used for every run in place of one of the
    // judge's own; it must be what the judge would start for the runs.
    std::string kept_server;
    std::optional<Size> size; // judged again after a resize to it
    std::map<std::string, std::string> env;
    std::string png; // where the last stage's capture goes, if anywhere
    int repeat = 1;
    double timeout = 30; // seconds for the window and each right frame
    int hold_ms = 150;
    std::string name = "tri-param-check"; // for the lists and the JUnit cases
    int retry = 0;
    // Where the program's own frame cannot be seen, judge a redraw the judge
    // asks for rather than give up (RunOptions::accept_redraw).
    bool accept_redraw = false;
    // Recording with apitrace (--trace), and this attempt's trace file (set
    // by check(); with it, check_once() records the run and keeps or drops
    // its trace).
    TraceOptions trace;
    std::string trace_file;

    std::chrono::milliseconds timeout_ms() const;
    // The largest window the run asks for: the first frame's, or the resize.
    Size largest() const;
};

// What the judge paints over the window when a stage begins (full red and
// blue, counted as such in any pixel format): a pixel that
// still shows it was not drawn by the program since.
inline constexpr Rgb8 kMarker{255, 0, 255};

// A stage's frame, once the program had finished drawing it (or not).
struct Frame {
    std::optional<Image> image;
    Clock::time_point captured{}; // when the pixels were read
    // The program and its driver had finished drawing: every thread waits,
    // nothing is unread, no damage for a quiet spell, and any pixel still
    // showing the marker stayed so for the whole patience given.
    bool final = false;
    long marked = 0;     // pixels that still show the marker
    bool redraw = false; // judged from a redraw the judge asked for, not the program's own frame
    bool unseen = false; // the program's own frame could not be seen: nothing was judged
    std::string unseen_why;
    // The program's first frame, where it differs from the one it finished
    // with (a window manager made it draw again, or resized the window after
    // it): whole, or as it stood when the program drew over it, with the
    // pixels it left showing the marker (a frame drawn to another size).
    std::optional<Image> first;
    long first_marked = 0;
};

struct Hold {
    bool changed = false;       // the window's contents changed during the hold
    std::optional<Image> image; // the window as it differed (none: it could not be read)
    bool ended = false;         // the program ended during the hold
    // A window manager resized the window during the hold: the size it gave.
    // The frame stood until then; the next is judged at that size.
    std::optional<Size> resized;
};

// The check itself cannot go on (exit status 2): `id` names why. The run
// and its steps throw it.
struct RunError : std::runtime_error {
    RunError(std::string id, const std::string &what) : std::runtime_error(what), id(std::move(id))
    {
    }
    std::string id;
};

// An X window id; 0 for none.
using WindowId = unsigned long;

// What the judgement does with a run of the program. trix::Run is the real
// one; the judgement's tests replay frames through a fake.
class RunSteps
{
  public:
    virtual ~RunSteps() = default;

    virtual Clock::time_point started() const = 0;  // the program's start
    virtual Clock::time_point deadline() const = 0; // for the window and the first frame
    virtual Clock::time_point deadline_from_now() const = 0;

    // The program's own window once shown; 0 if it ended or the deadline passed.
    virtual WindowId window(Clock::time_point deadline) = 0;
    // No window while the program runs, because a window manager keeps the
    // one it made from view (not the program's fault).
    virtual bool kept_from_view() = 0;
    // Its window was shown, though it may be gone by now (a program that
    // died with it).
    virtual bool was_shown() const { return false; }
    // The frame the program drew of its own accord in this stage, once it
    // had finished drawing it; marker pixels are waited for until `patience`
    // passes with no damage.
    virtual Frame frame(Clock::time_point deadline, std::chrono::milliseconds patience) = 0;
    // Watches the window for `hold` after the frame `seen`.
    virtual Hold hold(const Image &seen, std::chrono::milliseconds hold) = 0;
    virtual Size resize(Size want) = 0; // the size the window has after it
    virtual Size size() const = 0;
    // The judge maps the program's windows itself (no window manager runs):
    // the window's size is the program's own asking.
    virtual bool maps_windows() const = 0;
    // The window manager's own name (_NET_WM_NAME), for the causes; empty
    // where none runs or it gives none.
    virtual std::string wm_name() const { return {}; }
    // The size the program made its window at, before any window manager
    // changed it; nothing if not seen.
    virtual std::optional<Size> made_at() const { return std::nullopt; }
    virtual void escape() = 0;
    // The Escape pressed was a real key; else a synthetic event, which a
    // program may rightly ignore.
    virtual bool real_escape() const = 0;

    virtual bool running() = 0;
    // The program's own exit, also where a launcher stands between it and
    // the judge and does not pass its status on.
    virtual std::optional<Exit> wait_exit(std::chrono::milliseconds timeout) = 0;
    virtual std::optional<Exit> exit_info() const = 0;
    // Why the exit wait_exit() gave is the launcher's, not the program's
    // (the program's could not be read), if it is.
    virtual std::optional<std::string> exit_unseen() const { return std::nullopt; }
    // Ends the program now, if it still runs.
    virtual void end() = 0;
    virtual Output out() const = 0; // what is kept of its standard output
    virtual Output err() const = 0;
    virtual long peak_rss_kib() const = 0;
    // The mappings of the process that made the program's window, as
    // /proc/PID/maps has them: read now, or as they were when it made the
    // window if it has ended since; empty if it made none.
    virtual std::string maps() const { return {}; }
    // Whether the X server still answers the judge (a round trip).
    virtual bool server_answers() { return true; }
    // What the run saw of the program's environment, each in words, if so:
    // the program printed its lines (it had made its window and context)
    // but no window of its came to this display, and where it went;
    // another copy of the program a launcher started once the window's own
    // process had ended; a resource limit the program has reached (its
    // user's processes at ulimit -u), so that it cannot go on.
    virtual std::optional<std::string> window_elsewhere() { return std::nullopt; }
    virtual std::optional<std::string> restarted() { return std::nullopt; }
    virtual std::optional<std::string> limit_reached() { return std::nullopt; }
    // Why the X server is taken to have stopped answering (its connection
    // was shut down past a deadline), if it has; a lost connection is then
    // that, not a crash of the server.
    virtual std::optional<std::string> stopped_answering() const = 0;
};

// The judgement of one run, from its window to its end; what the steps
// throw (the X server lost, a fault of the check) is an error of the run.
// Records the program's output, exit and memory, and ends it.
void judge_run(RunSteps &run, const CheckOptions &opt, RunResult &r);

// One run on its own server (or `shared`, or opt.display): started, judged,
// the pictures saved. Never throws: what stops it is the result's error. A
// first frame drawn over before the judge could look is no verdict either
// way: the run starts afresh, up to kUnseenRuns in all, and says so.
RunResult check_once(const CheckOptions &opt, Server *shared = nullptr);
inline constexpr int kUnseenRuns = 3;

// DIR/NAME.trace, NAME-run2.trace, NAME-attempt2.trace ...: one for each
// attempt of each repeat (from 0), NAME made safe for a file name.
std::string trace_path(const CheckOptions &opt, int repeat, int attempt);

// Saves the last stage's capture as opt.png, what a right window of its size
// shows beside it as -expected.png and, if wrong, the wrong pixels as
// -wrong.png; records the paths. Throws std::runtime_error.
void save_pngs(const CheckOptions &opt, RunResult &r);

// Every run of a check: opt.repeat runs, each retried as the lists allow.
struct CheckResult {
    struct Repeat {
        Reported reported;
        std::size_t first = 0, count = 0; // its attempts: runs[first, first + count)
    };
    std::vector<RunResult> runs;
    std::vector<Repeat> repeats;
    Reported overall;        // the worst repeat
    std::size_t decided = 0; // the last attempt of the repeat that decided `overall`

    // Outputs of the check as a whole (JUnit, the JSON file) that could not
    // be written; the runs' own are in each run.
    std::vector<OutputFailure> output_failures;

    const RunResult &decided_run() const { return runs.at(decided); }
    // Every output that could not be written: the runs', then the check's.
    std::vector<OutputFailure> all_output_failures() const;
    // An output that could not be written never hides a failure, nor lets
    // what would exit with success (in `mode`) do so: that becomes an error.
    void settle_outputs(ExitMode mode);
    // The outcome's cause id: the deciding run's, or that of the output
    // whose failure made an error of it.
    std::string cause_id() const;
    // The first right frame of every run that had one.
    std::vector<double> first_right_times() const;
};

// Runs the check; `each` is told of every attempt as it ends (its repeat
// and attempt, from 0). Throws std::runtime_error if a server shared by the
// repeats cannot be started, or the kept server is not what a run needs.
CheckResult check(const CheckOptions &opt, const Expectations &lists,
                  const std::function<void(const RunResult &, int repeat, int attempt)> &each = {});

// ---- The outputs, each a function of the result.

struct Stats {
    double min, median, max;
};
std::optional<Stats> stats(std::vector<double> v);

// The report of one run for a person.
void write_text(std::ostream &o, const CheckOptions &opt, const RunResult &r);
// An attempt as it ends: the whole report where it says something new (the
// first run, a failure, a retry), else one line.
void write_text_attempt(std::ostream &o, const CheckOptions &opt, const RunResult &r, int repeat,
                        int attempt);
// The lines after every run: the timings over the repeats, the status.
void write_text_summary(std::ostream &o, const CheckOptions &opt, const CheckResult &c);

// The one JSON object of a check, and the check read back from it.
nlohmann::ordered_json to_json(const CheckResult &c, const CheckOptions &opt, ExitMode mode);
CheckResult check_from_json(const nlohmann::ordered_json &j);

// piglit's lines for the decided run: the subtests and the result.
std::string piglit_lines(const CheckResult &c);

// The JUnit cases: one per stage and one per run, of every attempt.
std::vector<JunitCase> junit_cases(const CheckResult &c, const CheckOptions &opt);
// Their suite's properties: what the runs loaded.
JunitProperties junit_properties(const CheckResult &c);

} // namespace trix
