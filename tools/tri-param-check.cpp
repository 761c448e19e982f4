// tri-param-check: the automatic judge of tri-param. Runs the program on a
// private X server or an existing display, judges its window pixel by pixel,
// and says whether the renderer got the image right and, if not, why.
//
// Exit status: 0 right, 1 wrong (or the program crashed, hung or exited
// unexpectedly), 77 the implementation lacks GL_ARB_fragment_program, 2 the
// check could not run; piglit's with -auto, git bisect's with --bisect.
// Before any X header: Xlib's macros (Success, None) break these.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "trix/groups.hpp"
#include "trix/judge.hpp"
#include "trix/run.hpp"

// After the X headers: Xlib's Status macro.
#include "trix/ci.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::ordered_json;
using trix::Clock;
using namespace std::chrono_literals;

namespace
{

const char *const kMissing = "Error: GL_ARB_fragment_program not supported!\n";

using trix::Status;

struct Options {
    std::string program;
    std::vector<std::string> args;
    std::string display;
    std::string server = "xvfb";
    int depth = 24;
    std::optional<trix::Size> size;
    std::map<std::string, std::string> env;
    std::string png;
    bool json = false;
    int repeat = 1;
    double timeout = 30;
    int hold_ms = 150;
    std::string name = "tri-param-check"; // for the lists and the JUnit cases
    std::string junit, expectations, flakes;
    int retry = 0;
    bool bisect = false;
    bool accept_redraw = false;
};

struct Diagnostics {
    bool complete = false; // all three lines, in order
    std::string renderer, gl_error, program_error;
};

// The three lines, whose values may themselves hold line feeds.
Diagnostics parse_diagnostics(const std::string &out)
{
    Diagnostics d;
    const std::string r = "GL_RENDERER = ", e = "\nglGetError = ",
                      p = "\nglError(GL_PROGRAM_ERROR_STRING_ARB) = ";
    if (out.rfind(r, 0) != 0) {
        return d;
    }
    auto ei = out.find(e);
    auto pi = ei == std::string::npos ? ei : out.find(p, ei);
    if (pi == std::string::npos || out.back() != '\n') {
        return d;
    }
    d.renderer = out.substr(r.size(), ei - r.size());
    d.gl_error = out.substr(ei + e.size(), pi - ei - e.size());
    d.program_error = out.substr(pi + p.size(), out.size() - pi - p.size() - 1);
    d.complete = std::regex_match(d.gl_error, std::regex("0x[0-9a-f]+"));
    return d;
}

struct Stage {
    std::string name; // "first frame", "resized to WxH"
    std::string note; // what the judge had to settle for
    std::optional<trix::Image> image;
    std::optional<trix::Verdict> verdict;
    Status status = Status::Pass;
    std::string cause_id, cause;
    std::optional<double> right_ms; // from the program's start, or from the resize
    double stage_ms = 0;            // from the same start to the verdict, before the hold
    bool redraw = false;            // a redraw the judge asked for, not the program's own frame
    bool begun = true;              // false: the run ended before the stage began
};

struct Result {
    Status status = Status::Pass;
    std::string cause_id, cause;
    std::string display;
    bool private_server = false;
    bool judge_mapped = false; // the judge mapped the window itself: no window manager ran
    int unseen_runs = 0;       // runs started afresh because the first frame went unseen
    std::string server_kind, server_dir; // of a private server
    // What is kept of the program's output (trix::Output::text()).
    std::string out, err;
    std::uint64_t out_bytes = 0, err_bytes = 0;
    bool out_truncated = false, err_truncated = false;
    Diagnostics diag;
    std::vector<Stage> stages;
    std::optional<trix::Exit> exit;
    long peak_rss_kib = 0;
    double wall_ms = 0;
    // Where the run's time went, beside the program's own first right frame:
    // the server's start and connection, the holds, Escape to the exit.
    std::optional<double> server_start_ms, exit_ms;
    double held_ms = 0;
    std::string png, wrong_png, expected_png;

    std::optional<double> first_right_ms() const
    {
        return stages.empty() ? std::nullopt : stages.front().right_ms;
    }
};

double ms_since(Clock::time_point t0, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

// One line: the implementation's messages may hold line feeds of their own.
std::string one_line(std::string s)
{
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) {
        s.pop_back();
    }
    for (size_t i; (i = s.find('\n')) != std::string::npos;) {
        s.replace(i, 1, " / ");
    }
    return s;
}

std::string secs_text(double s)
{
    std::ostringstream o;
    o << s << " s";
    return o.str();
}

void keep_output(Result &r, const trix::Process &proc)
{
    auto out = proc.out_kept(), err = proc.err_kept();
    r.out = out.text();
    r.out_bytes = out.bytes;
    r.out_truncated = out.truncated();
    r.err = err.text();
    r.err_bytes = err.bytes;
    r.err_truncated = err.truncated();
}

// The first verdict stands: later ones only follow from it. It is the
// verdict of the stage it came in, unless it is about the run as a whole.
void conclude(Result &r, Status s, const std::string &id, const std::string &cause,
              bool of_stage = true)
{
    if (r.status == Status::Pass) {
        r.status = s;
        r.cause_id = id;
        r.cause = one_line(cause);
    }
    if (of_stage && !r.stages.empty() && r.stages.back().status == Status::Pass) {
        r.stages.back().status = s;
        r.stages.back().cause_id = id;
        r.stages.back().cause = one_line(cause);
    }
}

// How the program ended before the judge's Escape.
void ended_early(Result &r, trix::Process &proc, const std::string &when)
{
    r.exit = proc.exit_info();
    if (r.exit->is_status(1) && proc.out_head() == kMissing) {
        conclude(r, Status::Skip, "missing-extension",
                 "the OpenGL implementation lacks GL_ARB_fragment_program");
    } else if (r.exit->signaled) {
        conclude(r, Status::Crash, "crashed",
                 "the program crashed " + when + ": " + r.exit->describe());
    } else {
        conclude(r, Status::Fail, "early-exit",
                 "the program exited " + when + " with " + r.exit->describe() +
                     ", before the judge pressed Escape");
    }
}

std::string load_failure(const Diagnostics &d)
{
    if (d.complete && d.gl_error != "0x0") {
        return "the fragment program failed to load (glGetError = " + d.gl_error + ": " +
               one_line(d.program_error) + ")";
    }
    return {};
}

// One stage: a finished frame, judged, then held. False if the run cannot
// go on.
bool judge_stage(Result &r, trix::Run &run, const Options &opt, const std::string &name,
                 Clock::time_point from, Clock::time_point deadline)
{
    r.stages.push_back(
        Stage{name, "", std::nullopt, std::nullopt, Status::Pass, "", "", {}, 0, false});
    if (r.stages.size() > 1 && run.size() != *opt.size) {
        r.stages.back().note = "the window manager gave " + run.size().str() + ", not " +
                               opt.size->str() + " as asked";
    }
    auto f = run.frame(deadline, std::chrono::milliseconds(std::max(opt.hold_ms, 150)));
    Stage &st = r.stages.back();
    if (f.unseen) {
        conclude(r, Status::Error, "frame-unseen",
                 std::string("the program's own ") +
                     (r.stages.size() == 1 ? "first frame" : "frame after the resize") +
                     " could not be seen: " + f.unseen_why +
                     "; a later frame is not the one a person saw first (--accept-redraw "
                     "judges one anyway)");
        return false;
    }
    st.redraw = f.redraw;
    if (f.redraw) {
        st.note = "judged a redraw the judge asked for: the program's own frame could not be seen";
    }
    if (f.image) {
        st.verdict = trix::judge(*f.image);
    }
    // Moved, not copied: a frame of 4000x4000 is 64 MB, and the hold reads
    // another beside it.
    st.image = std::move(f.image);
    f.image.reset();
    // Drawn again before the program went idle (a window manager's doing):
    // the first whole frame is what a person saw first, and must be right too.
    if (f.first && st.verdict && st.verdict->right) {
        auto earlier = trix::judge(*f.first);
        if (!earlier.right) {
            st.image = std::move(f.first);
            st.verdict = earlier;
            st.note = "the program's first whole frame, drawn over before it went idle, is shown";
            f.marked = 0;
        }
    }
    f.first.reset();
    r.diag = parse_diagnostics(run.proc().out_head());
    if (!f.final) {
        if (!run.proc().running()) {
            ended_early(r, run.proc(), "before it finished a frame");
        } else {
            std::string load = load_failure(r.diag);
            conclude(
                r, Status::Timeout, "hung",
                (load.empty() ? "" : load + "; ") +
                    "the program hung: it did not finish a frame within " + secs_text(opt.timeout) +
                    (st.verdict
                         ? " (last seen: " +
                               (st.verdict->right ? std::string("right") : st.verdict->cause) + ")"
                         : ""));
        }
        return false;
    }
    st.stage_ms = ms_since(from, Clock::now());
    const auto &v = *st.verdict;
    const long pixels = static_cast<long>(st.image->pixels.size());
    if (!v.right && v.cause_id == "too-small") {
        conclude(r, Status::Error, "too-small", v.cause);
        return false;
    }
    if (f.marked == pixels) {
        conclude(r, Status::Fail, "nothing-presented",
                 "the program presented nothing: the whole window still shows the judge's "
                 "marker, shown before the program could draw, and no damage came within " +
                     std::to_string(std::max(opt.hold_ms, 150)) +
                     " ms of the program's going idle");
        return false;
    }
    if (!v.right) {
        std::string load = load_failure(r.diag);
        std::string stale;
        if (f.marked > 0) {
            stale = " (" + std::to_string(f.marked) +
                    " pixels were never drawn: they still show the judge's marker)";
        }
        conclude(r, Status::Fail, load.empty() ? v.cause_id : "load-failed",
                 (load.empty() ? "" : load + "; ") + v.cause + stale);
        return false;
    }
    const auto held_from = Clock::now();
    auto h = run.hold(*st.image, std::chrono::milliseconds(opt.hold_ms));
    r.held_ms += ms_since(held_from, Clock::now());
    // A frame that did not last the hold is no right frame: the report says
    // when it was seen, not that it stood.
    char seen[96];
    snprintf(seen, sizeof seen, "a right frame was seen after %.1f ms, then ",
             ms_since(from, f.captured));
    if (h.ended) {
        st.note = seen + std::string("the program ended within the hold");
        ended_early(r, run.proc(), "after a right frame");
        return false;
    }
    // Gone from view because the program ended: an early exit, not a change.
    if (h.changed && !h.image && run.proc().wait(std::chrono::milliseconds(500))) {
        st.note = seen + std::string("the program ended within the hold");
        ended_early(r, run.proc(), "after a right frame");
        return false;
    }
    if (h.changed) {
        st.note = seen + std::string("the window changed within the hold; shown is the change");
        std::string now = "it could no longer be read";
        if (h.image) {
            auto later = trix::judge(*h.image);
            now = later.right ? "another right image" : later.cause;
            st.image = std::move(h.image);
            st.verdict = later;
        }
        conclude(r, Status::Fail, "changed-after-complete",
                 "the window changed after the program had finished a right frame: " + now);
        return false;
    }
    st.right_ms = ms_since(from, f.captured);
    return true;
}

trix::RunOptions run_options(const Options &opt)
{
    trix::RunOptions ro;
    ro.program = opt.program;
    ro.args = opt.args;
    ro.env = opt.env;
    ro.display = opt.display;
    ro.server = opt.server;
    ro.depth = opt.depth;
    if (opt.size) {
        ro.largest = {std::max(250, opt.size->width), std::max(250, opt.size->height)};
    }
    ro.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(opt.timeout));
    ro.accept_redraw = opt.accept_redraw;
    ro.manage = true;
    return ro;
}

void judge_run(Result &r, trix::Run &run, const Options &opt)
{
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(opt.timeout));
    Window w = run.window(run.deadline());
    if (!w) {
        if (!run.proc().running()) {
            ended_early(r, run.proc(), "before its window was shown");
        } else if (run.kept_from_view()) {
            conclude(r, Status::Error, "not-shown",
                     "the program made its window \"" + std::string(trix::kWindowTitle) +
                         "\" and waits for the X server, but the window manager did not show "
                         "it within " +
                         secs_text(opt.timeout));
        } else {
            conclude(r, Status::Timeout, "hung",
                     "the program hung: no window titled \"" + std::string(trix::kWindowTitle) +
                         "\" within " + secs_text(opt.timeout));
        }
        return;
    }
    // No window manager changed it: the size is the program's own asking.
    if (run.maps_windows() && run.size() != trix::Size{trix::scene::width, trix::scene::height}) {
        r.stages.push_back(Stage{
            "first frame", "", std::nullopt, std::nullopt, Status::Pass, "", "", {}, 0, false});
        conclude(r, Status::Fail, "wrong-window-size",
                 "the program's window opened at " + run.size().str() + ", not " +
                     trix::Size{trix::scene::width, trix::scene::height}.str() +
                     ", and no window manager changed it");
        run.escape();
        r.exit = run.wait_exit(std::chrono::milliseconds(2000));
        return;
    }
    bool going = judge_stage(r, run, opt, "first frame", run.started(), run.deadline());
    // The lines are all printed before the first frame is drawn; whatever
    // comes after it is unexpected.
    const std::uint64_t first_bytes = run.proc().out_kept().bytes;
    if (going) {
        // The head holds the first bytes whole, the three lines with them.
        r.diag = parse_diagnostics(run.proc().out_head().substr(0, first_bytes));
        if (!r.diag.complete) {
            conclude(r, Status::Fail, "unexpected-output",
                     "the program printed something unexpected on standard output");
            going = false;
        } else if (!load_failure(r.diag).empty()) {
            conclude(r, Status::Fail, "load-failed", load_failure(r.diag));
            going = false;
        }
    }
    if (going && opt.size) {
        auto from = Clock::now();
        auto got = run.resize(*opt.size);
        going = judge_stage(r, run, opt, "resized to " + got.str(), from, run.deadline_from_now());
    }
    if (run.proc().running()) {
        const auto escaped = Clock::now();
        run.escape();
        // A program already found wrong gets little time: it is ended anyway.
        r.exit = run.wait_exit(
            r.status == Status::Pass ? timeout : std::min<std::chrono::milliseconds>(timeout, 2s));
        if (r.exit) {
            r.exit_ms = ms_since(escaped, Clock::now());
        }
        if (!r.exit && !run.real_escape()) {
            // Only a synthetic key could be sent here (another client may
            // hold the keyboard): a program may rightly ignore those.
            conclude(r, Status::Error, "escape-not-taken",
                     "the program did not end on the Escape sent to its window within " +
                         secs_text(opt.timeout) +
                         ": on a display the judge does not own it can only send a synthetic key "
                         "event, which a program may ignore; judge on a private server for a "
                         "real key");
        } else if (!r.exit) {
            conclude(r, Status::Timeout, "hung",
                     "the program did not end on Escape within " + secs_text(opt.timeout));
        } else if (!r.exit->is_status(1)) {
            conclude(r, r.exit->signaled ? Status::Crash : Status::Fail,
                     r.exit->signaled ? "crashed" : "wrong-exit-status",
                     "the program ended on Escape with " + r.exit->describe() +
                         ", not exit status 1");
        }
    } else if (r.status == Status::Pass) {
        ended_early(r, run.proc(), "after its frames");
    }
    if (auto out = run.proc().out_kept(); going && out.bytes != first_bytes) {
        // Quoted in part: the cause is one line.
        std::string more = first_bytes < out.head.size() ? out.head.substr(first_bytes) : out.tail;
        conclude(r, Status::Fail, "unexpected-output",
                 "the program printed something unexpected on standard output after its first "
                 "frame: \"" +
                     one_line(more.substr(0, 200)) + (more.size() > 200 ? "..." : "") + "\"");
    }
}

// A renderer the OpenGL implementation could not load has nothing to judge,
// whatever the program then did: every stage is skipped, with its words.
void unavailable(Result &r, const std::string &why)
{
    r.status = Status::Skip;
    r.cause_id = trix::cause::renderer_unavailable;
    r.cause = one_line(why);
    for (auto &st : r.stages) {
        st.status = r.status;
        st.cause_id = r.cause_id;
        st.cause = r.cause;
    }
}

// Every run has the same stages, whatever ended it: the first frame, and the
// resize with --size. A stage that could not run is there as not run, and why.
void complete_stages(Result &r, const Options &opt)
{
    auto unbegun = [](std::string name, Status s, std::string id, std::string cause) {
        Stage st;
        st.name = std::move(name);
        st.status = s;
        st.cause_id = std::move(id);
        st.cause = std::move(cause);
        st.begun = false;
        return st;
    };
    if (r.stages.empty()) {
        r.stages.push_back(unbegun("first frame", r.status, r.cause_id, r.cause));
    }
    if (opt.size && r.stages.size() < 2) {
        r.stages.push_back(unbegun("resized to " + opt.size->str(), Status::Skip,
                                   trix::cause::not_run,
                                   "not run: the run ended before it (" + r.cause_id + ")"));
    }
}

Result run_attempt(const Options &opt, trix::Server *shared)
{
    Result r;
    const auto t0 = Clock::now();
    std::unique_ptr<trix::Run> run;
    try {
        run = std::make_unique<trix::Run>(run_options(opt), shared);
        r.server_start_ms = ms_since(t0, run->started());
        r.display = run->display();
        r.private_server = run->private_server();
        r.judge_mapped = run->maps_windows();
        if (const auto *srv = run->server()) {
            r.server_kind = srv->name();
            if (const auto *w = dynamic_cast<const trix::Weston *>(srv)) {
                r.server_dir = w->runtime_dir();
            }
        }
        judge_run(r, *run, opt);
    } catch (const trix::RunError &e) {
        r.status = Status::Pass; // a check that could not run has no verdict on the renderer
        conclude(r, Status::Error, e.id, e.what());
    } catch (const trix::XLost &e) {
        r.status = Status::Pass;
        if (run && run->unresponsive()) {
            conclude(r, Status::Error, "x-server-unresponsive",
                     "the X server " + run->display() + " stopped answering: no reply within " +
                         std::to_string(trix::Watchdog::kStall.count()) +
                         " ms of the run's deadline; the program is killed");
        } else {
            conclude(r, Status::Error, "x-server-lost", e.what());
        }
    } catch (const std::exception &e) {
        r.status = Status::Pass;
        conclude(r, Status::Error, "check-failed", e.what());
    }
    if (r.display.empty()) {
        r.display = opt.display; // where the run was asked to be, though it never began
    }
    if (run) {
        auto &proc = run->proc();
        if (proc.running()) {
            proc.signal(SIGKILL);
            proc.wait(5s);
        }
        if (!r.exit) {
            r.exit = proc.exit_info();
        }
        keep_output(r, proc);
        r.peak_rss_kib = proc.peak_rss_kib();
        if (r.diag.renderer.empty()) {
            r.diag = parse_diagnostics(proc.out_head());
        }
    }
    if (r.status != Status::Error && r.status != Status::Crash) {
        const char *inherited = getenv("GALLIUM_DRIVER");
        auto asked = opt.env.count("GALLIUM_DRIVER") ? opt.env.at("GALLIUM_DRIVER")
                                                     : std::string(inherited ? inherited : "");
        const bool early = r.cause_id == trix::cause::early_exit && !r.first_right_ms();
        if (auto why = trix::renderer_unavailable(asked, r.diag.renderer, r.err, early)) {
            unavailable(r, *why);
        }
    }
    complete_stages(r, opt);
    r.wall_ms = ms_since(t0, Clock::now());
    return r;
}

// A first frame drawn over before the judge could look (the program drew
// again at once, on a busy machine) is no verdict either way: the run starts
// afresh, up to twice, and says so.
constexpr int kUnseenRuns = 3;

Result run_once(const Options &opt, trix::Server *shared)
{
    Result r = run_attempt(opt, shared);
    int runs = 1;
    while (r.cause_id == "frame-unseen" && runs < kUnseenRuns) {
        r = run_attempt(opt, shared);
        ++runs;
    }
    r.unseen_runs = runs - 1;
    return r;
}

json colour(trix::Rgbf c)
{
    return json::array({c.r, c.g, c.b});
}

json colour(trix::Rgb8 c)
{
    return json::array({c.r / 255.0, c.g / 255.0, c.b / 255.0});
}

json to_json(const Result &r)
{
    json j;
    j["verdict"] = trix::status_name(r.status);
    j["status"] = trix::status_name(r.status);
    j["cause_id"] = r.cause_id;
    j["cause"] = r.cause;
    j["display"] = r.display;
    j["private_server"] = r.private_server;
    j["judge_mapped_window"] = r.judge_mapped;
    j["unseen_reruns"] = r.unseen_runs;
    j["server"] =
        r.server_kind.empty()
            ? json(nullptr)
            : json{{"kind", r.server_kind},
                   {"runtime_dir", r.server_dir.empty() ? json(nullptr) : json(r.server_dir)}};
    j["diagnostics"] = r.diag.complete ? json{{"renderer", r.diag.renderer},
                                              {"gl_error", r.diag.gl_error},
                                              {"program_error_string", r.diag.program_error}}
                                       : json(nullptr);
    j["stdout"] = r.out;
    j["stdout_bytes"] = r.out_bytes;
    j["stdout_truncated"] = r.out_truncated;
    j["stderr"] = r.err;
    j["stderr_bytes"] = r.err_bytes;
    j["stderr_truncated"] = r.err_truncated;
    json stages = json::array();
    for (const auto &s : r.stages) {
        json st{{"name", s.name},
                {"verdict", trix::status_name(s.status)},
                {"cause_id", s.cause_id},
                {"cause", s.cause},
                {"note", s.note},
                {"redraw", s.redraw},
                {"right_frame_ms", s.right_ms ? json(*s.right_ms) : json(nullptr)},
                {"stage_ms", s.stage_ms}};
        if (s.verdict) {
            const auto &v = *s.verdict;
            st["right"] = v.right;
            st["width"] = v.width;
            st["height"] = v.height;
            st["bits_per_channel"] = v.bits;
            st["tolerance"] = v.tolerance;
            st["judged_cause_id"] = v.cause_id;
            json regions = json::array();
            for (const auto &rep : v.regions) {
                regions.push_back({{"name", trix::region_name(rep.region)},
                                   {"expected", colour(rep.expected)},
                                   {"most_seen", colour(rep.most_seen)},
                                   {"wrong", rep.wrong},
                                   {"total", rep.total}});
            }
            st["regions"] = regions;
        }
        stages.push_back(st);
    }
    j["stages"] = stages;
    j["first_right_frame_ms"] = r.first_right_ms() ? json(*r.first_right_ms()) : json(nullptr);
    j["wall_ms"] = r.wall_ms;
    j["server_start_ms"] = r.server_start_ms ? json(*r.server_start_ms) : json(nullptr);
    j["held_ms"] = r.held_ms;
    j["exit_ms"] = r.exit_ms ? json(*r.exit_ms) : json(nullptr);
    j["exit"] = r.exit ? json{{"description", r.exit->describe()},
                              {"status", r.exit->signaled ? json(nullptr) : json(r.exit->code)},
                              {"signal", r.exit->signaled ? json(r.exit->signal) : json(nullptr)}}
                       : json(nullptr);
    j["peak_rss_kib"] = r.peak_rss_kib;
    j["png"] = r.png.empty() ? json(nullptr) : json(r.png);
    j["wrong_png"] = r.wrong_png.empty() ? json(nullptr) : json(r.wrong_png);
    j["expected_png"] = r.expected_png.empty() ? json(nullptr) : json(r.expected_png);
    return j;
}

void indented(std::ostream &o, const std::string &title, const std::string &text,
              std::uint64_t bytes = 0, bool truncated = false)
{
    if (text.empty()) {
        return;
    }
    o << title;
    if (truncated) {
        o << " (" << bytes << " bytes, shortened)";
    }
    o << ":\n";
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        o << "  " << l << "\n";
    }
}

void report(std::ostream &o, const Options &opt, const Result &r)
{
    o << "program: " << opt.program;
    for (const auto &a : opt.args) {
        o << " " << a;
    }
    o << "\n";
    o << "display: " << (r.display.empty() ? "(none)" : r.display)
      << (r.private_server ? " (private " + opt.server + ")" : "") << "\n";
    if (!r.display.empty() && !r.stages.empty() && r.stages.front().begun) {
        o << "frames:  "
          << (r.judge_mapped ? "the judge mapped the window itself: the first frame is seen "
                               "however it is timed"
                             : "another client maps windows here: the first frame is seen "
                               "only if the judge watched the window before it was shown")
          << "\n";
    }
    if (r.unseen_runs > 0) {
        o << "note:    the first frame was drawn over before the judge could look in "
          << r.unseen_runs << " earlier run" << (r.unseen_runs > 1 ? "s" : "")
          << "; this is a fresh one\n";
    }
    for (const auto &[k, v] : opt.env) {
        o << "env:     " << k << "=" << v << "\n";
    }
    indented(o, "output", r.out, r.out_bytes, r.out_truncated);
    indented(o, "standard error", r.err, r.err_bytes, r.err_truncated);
    for (const auto &s : r.stages) {
        if (!s.begun && s.cause_id != trix::cause::not_run) {
            continue; // the verdict says why
        }
        o << s.name << ": ";
        if (!s.verdict) {
            o << (s.begun ? "no capture" : s.cause) << "\n";
            continue;
        }
        // The verdict line is the run's, below.
        auto text = trix::describe(*s.verdict);
        o << text.substr(0, text.rfind("verdict:"));
        if (!s.note.empty()) {
            o << "  note: " << s.note << "\n";
        }
        if (s.right_ms) {
            char buf[96];
            snprintf(buf, sizeof buf, "  right frame after %.1f ms, unchanged for %d ms\n",
                     *s.right_ms, opt.hold_ms);
            o << buf;
        }
    }
    if (r.exit) {
        o << "program ended: " << r.exit->describe() << "\n";
    }
    if (r.peak_rss_kib) {
        o << "peak memory: " << r.peak_rss_kib << " KiB\n";
    }
    if (!r.png.empty()) {
        o << "capture: " << r.png << "\n";
    }
    if (!r.expected_png.empty()) {
        o << "expected: " << r.expected_png << "\n";
    }
    if (!r.wrong_png.empty()) {
        o << "wrong pixels: " << r.wrong_png << "\n";
    }
    std::string verdict = status_name(r.status);
    std::transform(verdict.begin(), verdict.end(), verdict.begin(), ::toupper);
    o << "verdict: " << verdict;
    if (!r.cause.empty()) {
        o << " (" << r.cause_id << "): " << r.cause;
    }
    o << "\n";
}

void save_pngs(const Options &opt, Result &r)
{
    // The last stage judged: a stage not run has no picture.
    auto judged =
        std::find_if(r.stages.rbegin(), r.stages.rend(), [](const Stage &s) { return s.begun; });
    if (opt.png.empty() || judged == r.stages.rend() || !judged->image) {
        return;
    }
    const auto &st = *judged;
    trix::write_png(*st.image, opt.png);
    r.png = opt.png;
    auto dot = opt.png.rfind(".png");
    const std::string stem =
        dot != std::string::npos && dot + 4 == opt.png.size() ? opt.png.substr(0, dot) : opt.png;
    // What a right window of this size shows, for a person or an image diff.
    r.expected_png = stem + "-expected.png";
    trix::write_png(trix::expected_image(st.image->width, st.image->height), r.expected_png);
    if (st.verdict && !st.verdict->right) {
        r.wrong_png = stem + "-wrong.png";
        trix::write_png(trix::mark_wrong(*st.image, *st.verdict), r.wrong_png);
    }
}

std::string default_program()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        for (const std::string &p : {dir + "/tri-param", dir + "/../progs/fp/tri-param"}) {
            char real[4096];
            if (access(p.c_str(), X_OK) == 0 && realpath(p.c_str(), real)) {
                return real;
            }
        }
    }
    return TRI_PARAM_DEFAULT_PROGRAM;
}

struct Stats {
    double min, median, max;
};

std::optional<Stats> stats(std::vector<double> v)
{
    if (v.empty()) {
        return std::nullopt;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return Stats{v.front(), median, v.back()};
}

// The run as the CI formats read it.
trix::RunResult to_run_result(const Result &r)
{
    trix::RunResult rr;
    rr.status = r.status;
    rr.cause_id = r.cause_id;
    rr.cause = r.cause;
    for (const auto &s : r.stages) {
        rr.stages.push_back({s.name, s.status, s.cause_id, s.cause,
                             s.verdict ? s.verdict->width : 0, s.verdict ? s.verdict->height : 0,
                             s.right_ms});
    }
    // A run that ended before its window was found ended in its first stage:
    // piglit and JUnit see the same stages however the race went.
    if (rr.stages.empty()) {
        rr.stages.push_back({"first frame", rr.status, r.cause_id, r.cause, 0, 0, std::nullopt});
    }
    rr.out = r.out;
    rr.err = r.err;
    rr.out_truncated = r.out_truncated;
    rr.err_truncated = r.err_truncated;
    rr.out_bytes = r.out_bytes;
    rr.err_bytes = r.err_bytes;
    rr.renderer = r.diag.renderer;
    rr.png = r.png;
    rr.wrong_png = r.wrong_png;
    rr.expected_png = r.expected_png;
    rr.first_right_ms = r.first_right_ms();
    rr.peak_rss_kib = r.peak_rss_kib;
    rr.wall_ms = r.wall_ms;
    return rr;
}

} // namespace

int main(int argc, char **argv)
{
    trix::end_groups_on_signals();
    Options opt;
    opt.program = default_program();
    std::string size;
    std::vector<std::string> envs;

    // piglit's runners add -auto and -fbo (and -png) to a GL test's command;
    // CLI11 refuses one-dash long names, so they are taken out first.
    // Everything after "--" is the program's own, for GLUT.
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto piglit = trix::take_piglit_flags(args);
    std::vector<std::string> ours;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            opt.args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        ours.push_back(args[i]);
    }
    opt.bisect = std::find(ours.begin(), ours.end(), "--bisect") != ours.end();
    auto mode = [&] {
        return opt.bisect       ? trix::ExitMode::Bisect
               : piglit.autorun ? trix::ExitMode::Piglit
                                : trix::ExitMode::Default;
    };
    auto cannot_run = [&](const std::string &why) {
        std::cerr << "tri-param-check: " << why << "\n";
        if (piglit.autorun) {
            std::cout << trix::piglit_result(Status::Error);
        }
        return trix::exit_status(Status::Error, mode());
    };

    CLI::App app{"Judges the window of tri-param: right, or wrong and why.\n"
                 "Exit status: 0 right, 1 wrong, 77 GL_ARB_fragment_program missing, "
                 "2 the check could not run.\n"
                 "piglit's -auto (result lines and exit statuses), -fbo (a private server "
                 "always) and -png (the capture in the working directory) are accepted; "
                 "arguments after -- go to the program."};
    app.name("tri-param-check");
    app.set_version_flag("--version", std::string("tri-param-check ") + TRI_PARAM_VERSION);
    app.add_option("--program", opt.program, "the program to judge")
        ->capture_default_str()
        ->check(CLI::ExistingFile);
    app.add_option("--display", opt.display,
                   "judge on this existing X display (default: a private server)");
    app.add_option("--server", opt.server, "the kind of private server")
        ->capture_default_str()
        ->check(CLI::IsMember({"xvfb", "weston"}));
    app.add_option("--depth", opt.depth, "colour depth of a private Xvfb")
        ->capture_default_str()
        ->check(CLI::IsMember({16, 24, 30}));
    app.add_option("--size", size, "after the first right frame, resize to WxH and judge again")
        ->check(CLI::Validator(
            [](std::string &s) {
                return trix::parse_size(s) ? std::string()
                                           : "expected WxH, each from 1 to 32767, such as 400x200";
            },
            "WxH"));
    app.add_option("--env", envs, "NAME=VALUE for the program's environment (repeatable)")
        ->check(CLI::Validator(
            [](std::string &s) {
                return std::regex_match(s, std::regex("[A-Za-z_][A-Za-z0-9_]*=.*"))
                           ? std::string()
                           : std::string("expected NAME=VALUE");
            },
            "NAME=VALUE"));
    app.add_option("--png", opt.png,
                   "save the capture as a PNG, FILE-expected.png beside it, and FILE-wrong.png "
                   "on failure");
    app.add_flag("--json", opt.json, "print one JSON object instead of the report");
    app.add_option("--repeat", opt.repeat, "runs, for min, median and max timings")
        ->check(CLI::Range(1, 100000));
    app.add_option("--timeout", opt.timeout, "seconds allowed for the window and a right frame")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string &s) {
                double v = 0;
                try {
                    v = std::stod(s);
                } catch (const std::exception &) {
                }
                return std::isfinite(v) && v >= 0.1 && v <= 86400.0
                           ? std::string()
                           : std::string("expected seconds from 0.1 to 86400");
            },
            "SECONDS"));
    app.add_option("--hold", opt.hold_ms, "milliseconds a finished right frame must stay unchanged")
        ->capture_default_str()
        ->check(CLI::Range(0, 600000));
    app.add_option("--name", opt.name, "the run's name in the expectations, flakes and JUnit")
        ->capture_default_str();
    app.add_option("--junit", opt.junit, "write a JUnit XML file: a case per stage and run")
        ->check(CLI::Validator(
            [](std::string &s) {
                // Known before the runs, so that no verdict is printed for a
                // run whose report cannot be written.
                struct stat st {
                };
                if (stat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    return std::string("is a directory: give a file name");
                }
                auto slash = s.rfind('/');
                std::string dir = slash == std::string::npos ? "." : s.substr(0, slash + 1);
                return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                           ? std::string()
                           : "no directory " + dir + " to write it in";
            },
            "FILE"));
    app.add_option("--expectations", opt.expectations, "known failures: NAME,Status lines")
        ->check(CLI::ExistingFile);
    app.add_option("--flakes", opt.flakes, "known flakes: a regular expression a line")
        ->check(CLI::ExistingFile);
    app.add_option("--retry", opt.retry,
                   "run a failing run again up to N times; a changed outcome is a flake")
        ->check(CLI::Range(0, 100));
    app.add_flag("--accept-redraw", opt.accept_redraw,
                 "where the program's own frame cannot be seen (a window manager showed the "
                 "window first), judge a redraw the judge asks for instead of exit status 2");
    app.add_flag("--bisect", opt.bisect,
                 "git bisect run's exit statuses: 0 good, 1 bad, 125 cannot be tested");
    try {
        // CLI11 takes a vector last argument first, as it pops them.
        std::reverse(ours.begin(), ours.end());
        app.parse(ours);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError &) {
        // CLI11's own message names them last first (it joins them reversed).
        const auto extra = app.remaining();
        std::string what = extra.size() > 1 ? "the following arguments were not expected:"
                                            : "the following argument was not expected:";
        std::string given;
        for (const auto &a : extra) {
            given += " " + a;
        }
        const bool glut = std::any_of(extra.begin(), extra.end(), [](const std::string &a) {
            for (const char *o : {"-display", "-geometry", "-iconic", "-indirect", "-direct",
                                  "-gldebug", "-sync"}) {
                if (a == o) {
                    return true;
                }
            }
            return false;
        });
        return cannot_run(what + given +
                          (glut ? " (GLUT's options go to the program, after --: tri-param-check "
                                  "--" +
                                      given + ")"
                                : " (see --help)"));
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        return cannot_run(what + " (see --help)");
    }
    if (!size.empty()) {
        opt.size = trix::parse_size(size);
    }
    for (const auto &e : envs) {
        auto eq = e.find('=');
        opt.env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    const char *runner_display = getenv("DISPLAY");
    if (piglit.fbo) {
        opt.display.clear(); // never a window on the runner's display
    } else if (piglit.autorun && opt.display.empty() && runner_display && *runner_display) {
        opt.display = runner_display; // the runner's display, with its real driver
    }
    if (piglit.png && opt.png.empty()) {
        std::string self = argv[0];
        opt.png = self.substr(self.rfind('/') + 1) + ".png";
    }
    trix::Expectations lists;
    try {
        if (!opt.expectations.empty()) {
            lists.load_expectations(opt.expectations);
        }
        if (!opt.flakes.empty()) {
            lists.load_flakes(opt.flakes);
        }
    } catch (const std::exception &e) {
        return cannot_run(e.what());
    }

    // Repeated runs share one private server; each starts on an empty screen.
    std::unique_ptr<trix::Server> shared;
    if ((opt.repeat > 1 || opt.retry > 0) && opt.display.empty()) {
        try {
            auto ro = run_options(opt);
            shared = trix::start_server(opt.server, ro.largest, opt.depth, 30s);
        } catch (const std::exception &e) {
            return cannot_run(e.what());
        }
    }
    std::vector<Result> results;
    std::vector<trix::JunitCase> cases;
    std::vector<double> times;
    trix::Reported overall;
    size_t shown = 0; // the last attempt of the run that decided `overall`
    for (int i = 0; i < opt.repeat; ++i) {
        std::vector<Result> attempts;
        auto reported = trix::run_with_retry(opt.name, opt.retry, lists, [&] {
            Result r = run_once(opt, shared.get());
            try {
                save_pngs(opt, r);
            } catch (const std::exception &e) {
                r.status = Status::Pass;
                conclude(r, Status::Error, "png-failed", e.what(), false);
            }
            if (r.first_right_ms()) {
                times.push_back(*r.first_right_ms());
            }
            if (!opt.json) {
                if (!attempts.empty()) {
                    std::cout << "attempt " << attempts.size() + 1 << ":\n";
                }
                if (i == 0 || r.status != Status::Pass || !attempts.empty()) {
                    if (opt.repeat > 1) {
                        std::cout << "run " << i + 1 << " of " << opt.repeat << ":\n";
                    }
                    report(std::cout, opt, r);
                } else {
                    char buf[128];
                    snprintf(buf, sizeof buf, "run %d of %d: %s, first right frame after %.1f ms\n",
                             i + 1, opt.repeat, trix::status_name(r.status), *r.first_right_ms());
                    std::cout << buf;
                }
                std::cout.flush();
            }
            attempts.push_back(std::move(r));
            return attempts.back().status;
        });
        for (size_t k = 0; k < attempts.size(); ++k) {
            std::string label = opt.repeat > 1 ? "run " + std::to_string(i + 1) : "";
            if (attempts.size() > 1) {
                label += (label.empty() ? "attempt " : ", attempt ") + std::to_string(k + 1);
            }
            auto c = trix::junit_cases(opt.name, label, to_run_result(attempts[k]), reported);
            cases.insert(cases.end(), c.begin(), c.end());
        }
        // A later skip or pass never hides an earlier failure.
        if (i == 0 || trix::worse(reported, overall)) {
            overall = reported;
            shown = results.size() + attempts.size() - 1;
        }
        results.insert(results.end(), attempts.begin(), attempts.end());
        if (reported.status == Status::Error || reported.status == Status::Skip) {
            break;
        }
    }
    const Result &decided = results[shown];
    auto st = stats(times);
    if (opt.json) {
        json j;
        j["verdict"] = trix::status_name(decided.status);
        j["status"] = trix::status_name(overall.status);
        j["cause_id"] = decided.cause_id;
        j["note"] = overall.note;
        j["exit_code"] = trix::exit_status(overall, mode());
        j["program"] = opt.program;
        j["args"] = opt.args;
        j["env"] = opt.env;
        j["hold_ms"] = opt.hold_ms;
        j["runs"] = json::array();
        for (const auto &r : results) {
            j["runs"].push_back(to_json(r));
        }
        j["first_right_frame_ms"] =
            st ? json{{"min", st->min}, {"median", st->median}, {"max", st->max}} : json(nullptr);
        // The kept output may be cut inside a character, or not be text.
        std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        if (opt.repeat > 1 && st) {
            char buf[160];
            snprintf(buf, sizeof buf,
                     "first right frame over %zu runs: min %.1f ms, median %.1f ms, max %.1f ms\n",
                     times.size(), st->min, st->median, st->max);
            std::cout << buf;
        }
        if (opt.repeat > 1 || opt.retry > 0 || !overall.note.empty()) {
            std::cout << "status: " << trix::status_name(overall.status)
                      << (overall.note.empty() ? "" : " (" + overall.note + ")") << "\n";
        }
        if (overall.status == Status::Error) {
            std::cerr << "tri-param-check: " << decided.cause << "\n";
        }
    }
    if (!opt.junit.empty()) {
        try {
            trix::write_junit(opt.junit, opt.name, cases);
        } catch (const std::exception &e) {
            return cannot_run(e.what());
        }
    }
    if (piglit.autorun) {
        const auto stages = to_run_result(decided).stages;
        std::vector<std::string> names;
        for (const auto &s : stages) {
            names.push_back(s.name);
        }
        std::cout << trix::piglit_enumerate(names);
        for (const auto &s : stages) {
            std::cout << trix::piglit_subtest(s.name, s.status);
        }
        std::cout << trix::piglit_result(overall.status);
    }
    return trix::exit_status(overall, mode());
}
