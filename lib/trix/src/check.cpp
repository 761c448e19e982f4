#include "trix/check.hpp"

#include "trix/judge.hpp"
#include "trix/loaded.hpp"
#include "trix/output.hpp"
#include "trix/renderers.hpp"
#include "trix/run.hpp"
#include "trix/shell.hpp"
#include "trix/xerror.hpp"
#include "trix/xserver.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace trix
{

namespace
{

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The result is a double, so fractions of a millisecond survive: 1.5 ms stays 1.5.
double ms_since(Clock::time_point t0, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

// Trailing white space goes first, so that a final newline leaves no separator behind: "a\nb\n"
// becomes "a / b".
std::string one_line(std::string s)
{
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) {
        s.pop_back();
    }
    // The condition sets i before the body reads it. The replacement holds no newline, so every
    // pass removes one and the loop ends.
    for (size_t i; (i = s.find('\n')) != std::string::npos;) {
        s.replace(i, 1, " / ");
    }
    return s;
}

// A stream is used because it prints a double without padding zeros: 30 gives "30 s" and 2.5 gives
// "2.5 s", where std::to_string would give six decimals.
std::string secs_text(double s)
{
    std::ostringstream o;
    o << s << " s";
    return o.str();
}

// judge_run() calls this after run.end(). The byte counts are kept beside the text, as the text
// may be shortened and the count is then the one record of how much there was.
void keep_output(RunResult &r, const RunSteps &run)
{
    auto out = run.out(), err = run.err();
    r.out = out.text();
    r.out_bytes = out.bytes;
    r.out_truncated = out.truncated();
    r.err = err.text();
    r.err_bytes = err.bytes;
    r.err_truncated = err.truncated();
}

// Why a program that ended before its window did, where its own lines say
// it was its environment's doing: the display refused it, GLX gave it no
// context, or it was given another display than the judge's. The cause id
// and its words.
std::optional<std::pair<std::string, std::string>> environment_said(const RunResult &r,
                                                                    const RunSteps &run)
{
    const std::string err = run.err().text();
    if (auto why = display_refused(err)) {
        return std::make_pair(std::string(cause::display_refused), *why);
    }
    if (auto why = no_context(err)) {
        return std::make_pair(std::string(cause::no_context), *why);
    }
    auto tried = display_not_opened(err);
    if (tried && !r.display.empty() && *tried != r.display) {
        return std::make_pair(std::string(cause::window_elsewhere),
                              "the program opened no window on " + r.display + ": " +
                                  (tried->empty()
                                       ? std::string("it was given no display (DISPLAY empty)")
                                       : "it was given the display " + *tried) +
                                  " (GLUT: \"failed to open display '" + *tried +
                                  "'\"): a launcher may have changed or dropped DISPLAY");
    }
    return std::nullopt;
}

// How the program ended before the judge's Escape.
void ended_early(RunResult &r, RunSteps &run, const std::string &when)
{
    r.exit = run.exit_info();
    if (!run.server_answers()) {
        // A server that goes ends its clients (Xlib exits with status 1, a
        // driver may crash): that end is neither the program's nor the
        // renderer's doing.
        r.conclude(cause::x_server_lost, "the X server went away, and the program ended " + when +
                                             " with it" +
                                             (r.exit ? " (" + r.exit->describe() + ")" : ""));
    } else if (r.exit && r.exit->is_status(1) && run.out().head == kMissingExtension) {
        r.conclude(cause::missing_extension,
                   "the OpenGL implementation lacks GL_ARB_fragment_program");
    } else if (r.exit && r.exit->signaled) {
        r.conclude(cause::crashed, "the program crashed " + when + ": " + r.exit->describe());
    } else if (auto env = run.was_shown() ? std::nullopt : environment_said(r, run)) {
        r.conclude(env->first, env->second);
    } else {
        r.conclude(cause::early_exit, "the program exited " + when + " with " +
                                          (r.exit ? r.exit->describe() : "an unknown status") +
                                          ", before the judge pressed Escape");
    }
}

// What the program loaded, read while it runs: its mappings go with it. The
// implementation's version is read from the driver file once the first
// frame is judged, on a thread of its own while the run goes on (the file
// may be tens of megabytes, and the first frame is watched for unhurried).
struct Loading {
    std::future<std::string> version;
    std::vector<std::string> files; // whose version is read

    static std::string version_of(const std::vector<std::string> &files)
    {
        for (const auto &f : files) {
            if (auto v = implementation_version(f); !v.empty()) {
                return v;
            }
        }
        return {};
    }
    void read(RunResult &r, const RunSteps &run, bool look_up = false)
    {
        const std::string maps = run.maps();
        if (maps.empty()) {
            return;
        }
        r.loaded = loaded_gl(maps);
        if (look_up && r.loaded->driver != files) {
            files = r.loaded->driver;
            try {
                version = std::async(std::launch::async, version_of, files);
            } catch (const std::system_error &) {
                version = {}; // read as the run ends
            }
        }
    }
    void finish(RunResult &r)
    {
        if (!r.loaded) {
            return;
        }
        r.loaded->version = version.valid() && r.loaded->driver == files
                                ? version.get()
                                : version_of(r.loaded->driver);
    }
};

// A library the program's environment named (LD_PRELOAD, LD_LIBRARY_PATH, a
// driver's folder) that the dynamic linker or the implementation's loader
// refused: the program ran on whatever it found instead, or not at all, so
// nothing it showed or did is a verdict on the driver meant. Said at any
// moment, even before the program's window: the line is only sure to have
// been read once the program ended.
void refused(RunResult &r)
{
    const auto libs = refused_libraries(r.err);
    if (libs.empty()) {
        return;
    }
    std::string why;
    bool started = true;
    for (const auto &l : libs) {
        why += why.empty() ? "" : "; ";
        if (l.from == "the program's libraries") {
            why += "the dynamic linker could not load " + l.file + ", which the program needs";
            started = false;
        } else if (l.from == "the OpenGL implementation") {
            why += "the OpenGL implementation could not load " + l.file;
        } else if (!l.from.empty()) {
            why += "the dynamic linker did not preload " + l.file + " from " + l.from;
        } else {
            why += "a library could not be loaded: " + l.file;
        }
        why += " (" + l.reason + ")";
    }
    const char *ran = !started           ? "the program could not start"
                      : libs.size() == 1 ? "the program ran without it, on what it found instead"
                                         : "the program ran without them, on what it found instead";
    r.cannot_judge(cause::preload_failed,
                   why + ": " + ran + "; this run says nothing about the driver meant", false);
    for (auto &st : r.stages) {
        st.status = r.status;
        st.cause_id = r.cause_id;
        st.cause = r.cause;
    }
}

// An empty string means that no failure is known, which includes diagnostics that are not
// complete. A caller that needs them complete has to test d.complete itself, as judge_stages()
// does before it asks here.
std::string load_failure(const Diagnostics &d)
{
    if (d.complete && d.gl_error != "0x0") {
        return "the fragment program failed to load (glGetError = " + d.gl_error + ": " +
               one_line(d.program_error) + ")";
    }
    return {};
}

// How long marker pixels are waited for after the program went idle: an
// asynchronous present may still come.
std::chrono::milliseconds patience(const CheckOptions &opt)
{
    // A hold of 0 or 50 ms still waits 150 ms here, while a hold of 400 ms waits 400.
    return std::chrono::milliseconds(std::max(opt.hold_ms, 150));
}

// The window manager, as a cause names it.
std::string wm_who(const RunSteps &run)
{
    const std::string name = run.wm_name();
    return name.empty() ? "the window manager" : name;
}

// A window manager that goes on resizing the window gets this many stages
// of its own; then no frame is taken to stand.
constexpr int kWmStages = 8;

// How a stage ended for the next: whether the run goes on, and the size a
// window manager resized the window to after its frame, judged as a stage
// of its own; with that stage's frame where it was drawn already.
struct StageEnd {
    bool going = false;
    std::optional<Size> resized;
    std::optional<Frame> next;
};

// One stage: a finished frame, judged, then held. `first`: the run's first
// stage. `given`: the stage's frame, drawn already.
StageEnd judge_stage(RunResult &r, RunSteps &run, const CheckOptions &opt, const std::string &name,
                     Clock::time_point from, Clock::time_point deadline, bool first = false,
                     std::optional<Frame> given = std::nullopt)
{
    const StageEnd stop;
    r.stages.push_back(StageResult{name, "", Status::Pass, "", "", std::nullopt, std::nullopt,
                                   std::nullopt, 0, false});
    Frame f = given ? std::move(*given) : run.frame(deadline, patience(opt));
    given.reset();
    StageResult &st = r.stages.back();
    // Resized by the window manager after the program's first frame, before
    // the program went idle: that frame is this stage's, judged at the size
    // it was drawn to; the one the program finished is the next stage's.
    std::optional<Frame> next;
    if (f.first && f.image &&
        (f.first->width != f.image->width || f.first->height != f.image->height)) {
        next = Frame{};
        next->image = std::move(f.image);
        next->captured = f.captured;
        next->final = f.final;
        next->marked = f.marked;
        f.image = std::move(f.first);
        f.marked = f.first_marked;
        f.first.reset();
        f.final = true;
    }
    const std::string who = wm_who(run);
    // Where a window manager did not let the window be 250x250 (tiling, full
    // screen, or one started as the window was shown), the first frame is
    // judged at the size it gave, and says so. With no window manager, a
    // window of another size is the program's (wrong-window-size), and so is
    // one the window manager left at the size the program asked.
    const Size asked = run.made_at().value_or(Size{scene::width, scene::height});
    const bool wm_sized = first && f.image && Size{f.image->width, f.image->height} != asked;
    if (wm_sized) {
        st.note = who + " gave the window " + Size{f.image->width, f.image->height}.str() +
                  ", not " + asked.str() + ": the first frame is judged at that size";
    }
    // What a person saw first was part of a frame: the program drew over it
    // before it covered the window.
    if (f.first && f.first_marked > 0 && !wm_sized) {
        f.unseen = true;
        f.unseen_why = "the program drew over its first frame before that frame covered the window";
    }
    if (f.unseen) {
        r.conclude(cause::frame_unseen,
                   std::string("the program's own ") +
                       (r.stages.size() == 1 ? "first frame" : "frame after the resize") +
                       " could not be seen: " + f.unseen_why +
                       "; a later frame is not the one a person saw first (--accept-redraw "
                       "judges one anyway)");
        return stop;
    }
    st.redraw = f.redraw;
    if (f.redraw) {
        st.note = "judged a redraw the judge asked for: the program's own frame could not be seen";
    }
    if (f.image) {
        st.verdict = judge(*f.image);
    }
    // Moved, not copied: a frame of 4000x4000 is 64 MB, and the hold reads
    // another beside it.
    st.image = std::move(f.image);
    f.image.reset();
    // Drawn again before the program went idle (a window manager's doing):
    // the first whole frame is what a person saw first, and must be right too.
    if (f.first && st.verdict && st.verdict->right) {
        auto earlier = judge(*f.first);
        if (!earlier.right) {
            st.image = std::move(f.first);
            st.verdict = earlier;
            st.note += (st.note.empty() ? "" : "; ") +
                       std::string(f.first_marked > 0
                                       ? "the program's first frame, drawn over before it "
                                         "covered the window, is shown"
                                       : "the program's first whole frame, drawn over before it "
                                         "went idle, is shown");
            f.marked = f.first_marked;
        }
    }
    f.first.reset();
    r.diag = parse_diagnostics(run.out().head);
    if (!f.final) {
        if (!run.running()) {
            ended_early(r, run, "before it finished a frame");
        } else if (auto limit = run.limit_reached()) {
            r.conclude(cause::resource_limit, "the program did not finish a frame within " +
                                                  secs_text(opt.timeout) +
                                                  ", stopped by a resource limit: " + *limit);
        } else {
            std::string load = load_failure(r.diag);
            r.conclude(
                cause::hung,
                (load.empty() ? "" : load + "; ") +
                    "the program hung: it did not finish a frame within " + secs_text(opt.timeout) +
                    (st.verdict
                         ? " (last seen: " +
                               (st.verdict->right ? std::string("right") : st.verdict->cause) + ")"
                         : ""));
        }
        return stop;
    }
    st.stage_ms = ms_since(from, Clock::now());
    const auto &v = *st.verdict;
    const long pixels = static_cast<long>(st.image->pixels.size());
    if (!v.right && v.cause_id == cause::too_small) {
        r.conclude(cause::too_small, v.cause);
        return stop;
    }
    if (f.marked == pixels) {
        r.conclude(cause::nothing_presented,
                   "the program presented nothing: the whole window still shows the judge's "
                   "marker, shown before the program could draw, and no damage came within " +
                       std::to_string(patience(opt).count()) + " ms of the program's going idle");
        return stop;
    }
    if (!v.right) {
        std::string load = load_failure(r.diag);
        std::string stale;
        if (f.marked > 0) {
            stale = " (" + std::to_string(f.marked) +
                    " pixels were never drawn: they still show the judge's marker)";
        }
        // Drawn to a size the window no longer had: what a person sees
        // until a redraw, and the window manager's doing as much as the
        // renderer's. A redraw that makes it right is not judged instead.
        if (wm_sized && load.empty() && (f.marked > 0 || v.cause_id == cause::misplaced)) {
            r.conclude(cause::wm_resized,
                       who + " resized the window to " +
                           Size{st.image->width, st.image->height}.str() +
                           " before the first frame, and the program's first frame was drawn to "
                           "another size: " +
                           (f.marked > 0 ? std::to_string(f.marked) +
                                               " pixels were never drawn (they still show the "
                                               "judge's marker)"
                                         : v.cause));
            return stop;
        }
        r.conclude(load.empty() ? v.cause_id : cause::load_failed,
                   (load.empty() ? "" : load + "; ") + v.cause + stale);
        return stop;
    }
    // The window manager resized the window before this frame could be held:
    // it stood until then.
    if (next) {
        st.right_ms = ms_since(from, f.captured);
        st.note += (st.note.empty() ? "" : "; ") + who + " resized the window to " +
                   Size{next->image->width, next->image->height}.str() +
                   " before the frame could be held";
        StageEnd resized;
        resized.going = true;
        resized.resized = Size{next->image->width, next->image->height};
        resized.next = std::move(next);
        return resized;
    }
    const auto held_from = Clock::now();
    auto h = run.hold(*st.image, std::chrono::milliseconds(opt.hold_ms));
    r.held_ms += ms_since(held_from, Clock::now());
    // A frame that did not last the hold is no right frame: the report says
    // when it was seen, not that it stood.
    char seen[96];
    snprintf(seen, sizeof seen, "a right frame was seen after %.1f ms, then ",
             ms_since(from, f.captured));
    if (h.resized) {
        st.right_ms = ms_since(from, f.captured);
        StageEnd resized;
        resized.going = true;
        resized.resized = h.resized;
        return resized;
    }
    if (h.ended) {
        st.note = seen + std::string("the program ended within the hold");
        ended_early(r, run, "after a right frame");
        return stop;
    }
    // Gone from view because the program ended: an early exit, not a change.
    if (h.changed && !h.image && run.wait_exit(std::chrono::milliseconds(500))) {
        st.note = seen + std::string("the program ended within the hold");
        ended_early(r, run, "after a right frame");
        return stop;
    }
    if (h.changed) {
        st.note = seen + std::string("the window changed within the hold; shown is the change");
        std::string now = "it could no longer be read";
        if (h.image) {
            auto later = judge(*h.image);
            now = later.right ? "another right image" : later.cause;
            st.image = std::move(h.image);
            st.verdict = later;
        }
        r.conclude(cause::changed_after_complete,
                   "the window changed after the program had finished a right frame: " + now);
        return stop;
    }
    st.right_ms = ms_since(from, f.captured);
    StageEnd go;
    go.going = true;
    return go;
}

// The pictures of a run's last stage judged (save_pngs's), encoded while
// the program exits: its image and verdict no longer change then.
struct EncodedPngs {
    // The pixels they were made from (kept by the image however it moves);
    // none: nothing was encoded.
    const std::uint32_t *pixels = nullptr;
    // Encoded in this order. `wrong` stays empty for a right verdict, and after a failure the
    // picture that failed and those after it are empty.
    std::string capture, expected, wrong;
    std::exception_ptr error; // as write_png would have thrown it
};

// Searches from the end and skips stages that were not begun. If the last begun stage has no image
// the answer is null, and an earlier stage's picture is not offered in its place. The pointer goes
// into r.stages and is good only until that vector changes.
const StageResult *last_judged(const RunResult &r)
{
    auto judged = std::find_if(r.stages.rbegin(), r.stages.rend(),
                               [](const StageResult &s) { return s.begun; });
    return judged == r.stages.rend() || !judged->image ? nullptr : &*judged;
}

// The ending must be the very last four characters: "out.png" gives "out", while "out.png.old" and
// "out" come back whole, to have "-expected.png" appended.
std::string png_stem(const std::string &png)
{
    auto dot = png.rfind(".png");
    return dot != std::string::npos && dot + 4 == png.size() ? png.substr(0, dot) : png;
}

EncodedPngs encode_pngs(const StageResult &st, const std::string &png)
{
    EncodedPngs e;
    // Serves as the identity of the picture: save_pngs() compares this address with the stage's
    // pixels to learn whether the encodings still fit. It is not used to read pixels.
    e.pixels = st.image->pixels.data();
    const std::string stem = png_stem(png);
    try {
        e.capture = encode_png(*st.image, png);
        e.expected =
            encode_png(expected_image(st.image->width, st.image->height), stem + "-expected.png");
        if (st.verdict && !st.verdict->right) {
            e.wrong = encode_png(mark_wrong(*st.image, *st.verdict), stem + "-wrong.png");
        }
    } catch (...) {
        // Kept and not thrown, as this may run on another thread and the pictures encoded before
        // the failure are still to be written. save_pngs() throws it again at the first empty one.
        e.error = std::current_exception();
    }
    return e;
}

// On a thread of its own; none where there is nothing to save, or no thread.
std::future<EncodedPngs> encode_later(const RunResult &r, const CheckOptions &opt)
{
    const StageResult *st = opt.png.empty() ? nullptr : last_judged(r);
    if (!st) {
        return {};
    }
    try {
        // The task holds a pointer into r.stages, so no stage may be added or altered until the
        // future is joined. The path is copied. A future from std::async waits for its task when
        // destroyed, so an exception that leaves judge_stages() cannot reach the handlers while
        // the thread still reads the image.
        return std::async(std::launch::async,
                          [st, png = opt.png] { return encode_pngs(*st, png); });
    } catch (const std::system_error &) {
        return {}; // encoded as they are saved
    }
}

void judge_stages(RunResult &r, RunSteps &run, const CheckOptions &opt, EncodedPngs *pngs,
                  Loading &loading)
{
    const auto timeout = opt.timeout_ms();
    if (!run.window(run.deadline())) {
        if (!run.running() && run.was_shown()) {
            // Shown, then gone with the program before the judge took it up
            // (a crash in the first frame): that frame had begun, as when
            // the window is found a moment sooner, and reads the same.
            r.stages.push_back(StageResult{"first frame", "", Status::Pass, "", "", std::nullopt,
                                           std::nullopt, std::nullopt, 0, false});
            r.diag = parse_diagnostics(run.out().head);
            ended_early(r, run, "before it finished a frame");
        } else if (!run.running()) {
            ended_early(r, run, "before its window was shown");
        } else if (auto where = run.window_elsewhere()) {
            r.conclude(cause::window_elsewhere,
                       "the program printed its lines, so it had made its window and an OpenGL "
                       "context, but no window of its came to the display the judge watches: " +
                           *where);
        } else if (run.kept_from_view()) {
            r.conclude(cause::not_shown,
                       "the program made its window \"" + std::string(scene::title) +
                           "\" and waits for the X server, but the window manager did not show "
                           "it within " +
                           secs_text(opt.timeout));
        } else if (auto limit = run.limit_reached()) {
            r.conclude(cause::resource_limit, "the program showed no window titled \"" +
                                                  std::string(scene::title) + "\" within " +
                                                  secs_text(opt.timeout) +
                                                  ", stopped by a resource limit: " + *limit);
        } else {
            r.conclude(cause::hung, "the program hung: no window titled \"" +
                                        std::string(scene::title) + "\" within " +
                                        secs_text(opt.timeout));
        }
        return;
    }
    // No window manager changed it: the size is the program's own asking.
    // Unknown (0x0) where the window went with a program that ended at once:
    // how it ended is the verdict then, not a size it never had.
    const Size opened{scene::width, scene::height};
    if (run.maps_windows() && run.size() != opened && run.size() != Size{} && run.running()) {
        r.stages.push_back(StageResult{"first frame", "", Status::Pass, "", "", std::nullopt,
                                       std::nullopt, std::nullopt, 0, false});
        r.conclude(cause::wrong_window_size, "the program's window opened at " + run.size().str() +
                                                 ", not " + opened.str() +
                                                 ", and no window manager changed it");
        run.escape();
        r.exit = run.wait_exit(std::chrono::milliseconds(2000));
        return;
    }
    StageEnd end = judge_stage(r, run, opt, "first frame", run.started(), run.deadline(), true);
    bool going = end.going;
    if (run.running()) {
        loading.read(r, run, true); // all that drawing the first frame needed
    }
    // Each resize of the window manager's after a right frame is a stage of
    // its own, judged at the size it gave.
    auto follow = [&](StageEnd e) {
        for (int n = 1; e.going && e.resized; ++n) {
            if (n > kWmStages) {
                r.conclude(cause::wm_resized,
                           wm_who(run) +
                               " went on resizing the window: " + std::to_string(kWmStages) +
                               " frames at the sizes it gave were judged, and it resized the "
                               "window again after each");
                return false;
            }
            const std::string named = "resized by the window manager to ";
            const size_t at = r.stages.size();
            e = judge_stage(r, run, opt, named + e.resized->str(), Clock::now(),
                            run.deadline_from_now(), false, std::move(e.next));
            // Named after the size judged, where the window manager changed
            // it again before the frame.
            if (const auto &img = r.stages.at(at).image) {
                r.stages[at].name = named + Size{img->width, img->height}.str();
            }
        }
        return e.going;
    };
    // The lines are all printed before the first frame is drawn; whatever
    // comes after it is unexpected.
    const std::uint64_t first_bytes = run.out().bytes;
    if (going) {
        // The head holds the first bytes whole, the three lines with them.
        r.diag = parse_diagnostics(run.out().head.substr(0, first_bytes));
        if (!r.diag.complete) {
            r.conclude(cause::unexpected_output,
                       "the program printed something unexpected on standard output");
            going = false;
        } else if (!load_failure(r.diag).empty()) {
            r.conclude(cause::load_failed, load_failure(r.diag));
            going = false;
        }
    }
    if (going) {
        going = follow(std::move(end));
    }
    if (going && opt.size) {
        auto from = Clock::now();
        auto got = run.resize(*opt.size);
        if (got != *opt.size) {
            // The size asked is the size judged: a frame at another proves
            // nothing of this one.
            r.stages.push_back(StageResult{"resized to " + opt.size->str(), "", Status::Pass, "",
                                           "", std::nullopt, std::nullopt, std::nullopt, 0, false});
            r.conclude(cause::size_refused, wm_who(run) + " did not allow " + opt.size->str() +
                                                ": it gave the window " + got.str() +
                                                ", so that size could not be judged");
            going = false;
        } else {
            going = follow(
                judge_stage(r, run, opt, "resized to " + got.str(), from, run.deadline_from_now()));
        }
    }
    if (run.running()) {
        // Encoded meanwhile; joined before the stages can change again.
        auto encoding = pngs ? encode_later(r, opt) : std::future<EncodedPngs>();
        const auto escaped = Clock::now();
        run.escape();
        // A program already found wrong gets little time: it is ended anyway.
        r.exit = run.wait_exit(
            r.status == Status::Pass ? timeout : std::min<std::chrono::milliseconds>(timeout, 2s));
        if (r.exit) {
            r.exit_ms = ms_since(escaped, Clock::now());
        }
        if (encoding.valid()) {
            *pngs = encoding.get();
        }
        if (r.exit && !run.server_answers()) {
            // A server that goes ends its clients (Xlib exits with status 1,
            // a driver may crash): an end seen after that says nothing of
            // Escape, nor of the renderer. The frames judged stand.
            r.conclude(cause::x_server_lost,
                       "the X server went away as the program ended, before its end was seen: "
                       "whether it ended on Escape cannot be known",
                       false);
        } else if (auto again = r.exit ? std::nullopt : run.restarted()) {
            // Its launcher runs it more than once: the run judged is over.
            r.conclude(cause::program_restarted,
                       "the program was started again after it ended on Escape: " + *again +
                           "; the judge judges one run of it, and its launcher does not end "
                           "after one");
        } else if (!r.exit && !run.real_escape()) {
            // Only a synthetic key could be sent here (another client may
            // hold the keyboard): a program may rightly ignore those.
            r.conclude(cause::escape_not_taken,
                       "the program did not end on the Escape sent to its window within " +
                           secs_text(opt.timeout) +
                           ": on a display the judge does not own it can only send a synthetic "
                           "key event, which a program may ignore; judge on a private server for "
                           "a real key");
        } else if (!r.exit) {
            r.conclude(cause::hung,
                       "the program did not end on Escape within " + secs_text(opt.timeout));
        } else if (!r.exit->is_status(1) && run.exit_unseen()) {
            r.conclude(cause::exit_status_unseen,
                       "the program's own exit status could not be read: " + *run.exit_unseen() +
                           "; its launcher ended with " + r.exit->describe() +
                           ", which need not be the program's");
        } else if (!r.exit->is_status(1)) {
            r.conclude(r.exit->signaled ? cause::crashed : cause::wrong_exit_status,
                       "the program ended on Escape with " + r.exit->describe() +
                           ", not exit status 1");
        }
    } else if (r.status == Status::Pass) {
        ended_early(r, run, "after its frames");
    }
    if (auto out = run.out(); going && out.bytes != first_bytes) {
        // Quoted in part: the cause is one line.
        std::string more = first_bytes < out.head.size() ? out.head.substr(first_bytes) : out.tail;
        r.conclude(cause::unexpected_output,
                   "the program printed something unexpected on standard output after its first "
                   "frame: \"" +
                       one_line(more.substr(0, 200)) + (more.size() > 200 ? "..." : "") + "\"");
    }
}

// A renderer the OpenGL implementation could not load has nothing to judge,
// whatever the program then did: every stage is skipped, with its words (or,
// for a name none of its drivers has, an error).
void unavailable(RunResult &r, const std::string &why, const char *id = cause::renderer_unavailable)
{
    r.cannot_judge(id, why, false);
    for (auto &st : r.stages) {
        st.status = r.status;
        st.cause_id = r.cause_id;
        st.cause = r.cause;
    }
}

// Every run has the same stages, whatever ended it: the first frame, and the
// resize with --size. A stage that could not run is there as not run, and why.
void complete_stages(RunResult &r, const CheckOptions &opt)
{
    auto unbegun = [](std::string name, Status s, std::string id, std::string cause) {
        StageResult st;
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
    const bool resize_staged =
        opt.size && std::any_of(r.stages.begin(), r.stages.end(), [&](const StageResult &st) {
            return st.name == "resized to " + opt.size->str();
        });
    if (opt.size && !resize_staged) {
        r.stages.push_back(unbegun("resized to " + opt.size->str(),
                                   status_for_cause(cause::not_run), cause::not_run,
                                   "not run: the run ended before it (" + r.cause_id + ")"));
    }
}

RunOptions run_options(const CheckOptions &opt)
{
    RunOptions ro;
    ro.program = opt.program;
    ro.args = opt.args;
    ro.env = opt.env;
    ro.display = opt.display;
    ro.server = opt.server;
    ro.depth = opt.depth;
    // The server's screen has to hold the window in both stages, since it is chosen before the
    // program starts.
    ro.largest = opt.largest();
    ro.timeout = opt.timeout_ms();
    ro.accept_redraw = opt.accept_redraw;
    ro.manage = true;
    if (!opt.trace_file.empty()) {
        // Recording is set up through the program's environment alone; nothing else about the run
        // changes. Without a trace file the environment is passed on as the caller gave it.
        ro.env = recording_env(ro.env, opt.trace.glxtrace, opt.trace_file);
    }
    return ro;
}

} // namespace

// Expects three labelled parts in a fixed order with a newline at the end. For "GL_RENDERER =
// llvmpipe\nglGetError = 0x0\n" and the program error line, `ei` is 22 and `pi` is 39: the
// renderer is the 8 characters from 14, the error the 3 from 36. Text that does not fit gives back
// a Diagnostics with nothing filled in.
Diagnostics parse_diagnostics(const std::string &out)
{
    Diagnostics d;
    const std::string r = "GL_RENDERER = ", e = "\nglGetError = ",
                      p = "\nglError(GL_PROGRAM_ERROR_STRING_ARB) = ";
    if (out.rfind(r, 0) != 0) {
        return d;
    }
    auto ei = out.find(e);
    // Searched from `ei` on, so that the labels are accepted only in this order. Without the
    // second label there is no search for the third.
    auto pi = ei == std::string::npos ? ei : out.find(p, ei);
    if (pi == std::string::npos || out.back() != '\n') {
        return d;
    }
    d.renderer = out.substr(r.size(), ei - r.size());
    d.gl_error = out.substr(ei + e.size(), pi - ei - e.size());
    // Everything up to the final newline belongs to the error string, which may itself run over
    // several lines; the 1 taken off is that newline.
    d.program_error = out.substr(pi + p.size(), out.size() - pi - p.size() - 1);
    // The fields are filled in even if this fails. Then gl_error is not a lower-case hexadecimal
    // number, and load_failure() draws no conclusion from it.
    d.complete = std::regex_match(d.gl_error, std::regex("0x[0-9a-f]+"));
    return d;
}

std::chrono::milliseconds CheckOptions::timeout_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(timeout));
}

Size CheckOptions::largest() const
{
    const Size first{scene::width, scene::height};
    if (!size) {
        return first;
    }
    // The larger of each side by itself, so the result can exceed both sizes: 300x200 and 200x400
    // give 300x400.
    return {std::max(first.width, size->width), std::max(first.height, size->height)};
}

namespace
{

void judge_run(RunSteps &run, const CheckOptions &opt, RunResult &r, EncodedPngs *pngs)
{
    Loading loading;
    try {
        judge_stages(r, run, opt, pngs, loading);
    } catch (const RunError &e) {
        r.cannot_judge(e.id, e.what());
    } catch (const XLost &e) {
        if (auto why = run.stopped_answering()) {
            r.cannot_judge(cause::x_server_unresponsive, *why);
        } else {
            r.cannot_judge(cause::x_server_lost, e.what());
        }
    } catch (const std::exception &e) {
        r.cannot_judge(cause::check_failed, e.what());
    }
    if (!r.loaded) {
        loading.read(r, run); // as it made its window, if it ended since
    }
    run.end();
    if (!r.exit) {
        r.exit = run.exit_info();
    }
    keep_output(r, run);
    loading.finish(r);
    refused(r);
    r.peak_rss_kib = run.peak_rss_kib();
    if (r.diag.renderer.empty()) {
        r.diag = parse_diagnostics(run.out().head);
    }
}

// The limits the judge runs under, and so passes on to a private server
// it starts, that can keep one from starting or from loading OpenGL: its
// address space (ulimit -v), its data (ulimit -d) and, but for root's, its
// user's processes (ulimit -u); in words, empty where none is set.
std::string inherited_limits()
{
    struct Limit {
        int resource;
        const char *what, *unit, *flag;
    };
    std::string words;
    for (const auto &l : {Limit{RLIMIT_AS, "its address space", " KiB", "-v"},
                          Limit{RLIMIT_DATA, "its data", " KiB", "-d"},
                          Limit{RLIMIT_NPROC, "its user's processes", "", "-u"}}) {
        rlimit lim{};
        if (getrlimit(l.resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
            (l.resource == RLIMIT_NPROC && geteuid() == 0)) {
            continue;
        }
        const auto value = l.resource == RLIMIT_NPROC ? lim.rlim_cur : lim.rlim_cur / 1024;
        words += std::string(words.empty() ? "" : " and ") + l.what + " limited to " +
                 std::to_string(value) + l.unit + " (ulimit " + l.flag + ")";
    }
    return words;
}

// One start and judgement of the program.
RunResult check_attempt(const CheckOptions &opt, Server *shared, EncodedPngs &pngs)
{
    pngs = {};
    RunResult r;
    const auto t0 = Clock::now();
    std::unique_ptr<Run> run;
    try {
        run = std::make_unique<Run>(run_options(opt), shared);
        r.server_start_ms = ms_since(t0, run->started());
        r.display = run->display();
        r.private_server = run->private_server();
        r.judge_mapped = run->maps_windows();
        if (const auto *srv = run->server()) {
            r.server_kind = srv->name();
            if (const auto *w = dynamic_cast<const Weston *>(srv)) {
                r.server_dir = w->runtime_dir();
            } else if (const auto *l = dynamic_cast<const LentServer *>(srv)) {
                r.server_dir = l->runtime_dir();
            }
        }
    } catch (const RunError &e) {
        r.cannot_judge(e.id, e.what());
    } catch (const XLost &e) {
        r.cannot_judge(cause::x_server_lost, e.what());
    } catch (const std::exception &e) {
        r.cannot_judge(cause::check_failed, e.what());
    }
    if (r.display.empty()) {
        r.display = opt.display; // where the run was asked to be, though it never began
    }
    // A private server starts under the judge's own limits; one too tight
    // for it keeps it from starting, or from loading OpenGL (Xvfb then has
    // no GLX, and says nothing).
    const bool server_failed =
        r.cause_id == cause::no_glx ||
        (r.cause_id == cause::no_server && r.cause.find("package installed?") == std::string::npos);
    if (server_failed && opt.display.empty() && opt.kept_server.empty()) {
        if (const std::string limits = inherited_limits(); !limits.empty()) {
            r.cannot_judge(cause::resource_limit,
                           r.cause + "; the judge runs with " + limits +
                               ", which the private server it starts inherits: likely too "
                               "little for it; raise or lift the limit");
        }
    }
    if (run) {
        judge_run(*run, opt, r, &pngs);
    }
    if (r.status != Status::Error && r.status != Status::Crash) {
        const char *inherited = getenv("GALLIUM_DRIVER");
        auto asked = opt.env.count("GALLIUM_DRIVER") ? opt.env.at("GALLIUM_DRIVER")
                                                     : std::string(inherited ? inherited : "");
        const bool early = r.cause_id == cause::early_exit && !r.first_right_ms();
        // A name no driver has is the asker's error, whatever the program
        // then got: never a skip that hides a typo, nor another's verdict.
        if (auto why = unknown_renderer(asked, r.diag.renderer, opt.env)) {
            unavailable(r, *why, cause::unknown_renderer);
        } else if (auto why = renderer_unavailable(asked, r.diag.renderer, r.err, early)) {
            unavailable(r, *why);
        }
    }
    complete_stages(r, opt);
    r.wall_ms = ms_since(t0, Clock::now());
    return r;
}

// save_pngs, with what was encoded already where it is of the picture saved;
// encoded now where not.
void save_pngs(const CheckOptions &opt, RunResult &r, const EncodedPngs &encoded)
{
    const StageResult *st = opt.png.empty() ? nullptr : last_judged(r);
    if (!st) {
        return; // a stage not run has no picture
    }
    const EncodedPngs pngs = encoded.pixels && encoded.pixels == st->image->pixels.data()
                                 ? encoded
                                 : encode_pngs(*st, opt.png);
    const std::string stem = png_stem(opt.png);
    // In order, the capture first, each named once it is whole (those
    // encoded before a failed one are).
    auto write = [&](const std::string &path, const std::string &bytes, std::string &named) {
        if (bytes.empty() && pngs.error) {
            std::rethrow_exception(pngs.error);
        }
        write_file(path, bytes);
        named = path;
    };
    write(opt.png, pngs.capture, r.png);
    // What a right window of this size shows, for a person or an image diff.
    write(stem + "-expected.png", pngs.expected, r.expected_png);
    if (st->verdict && !st->verdict->right) {
        write(stem + "-wrong.png", pngs.wrong, r.wrong_png);
    }
}

} // namespace

void judge_run(RunSteps &run, const CheckOptions &opt, RunResult &r)
{
    // Without a place to put encodings nothing is encoded ahead; save_pngs() then does it when
    // called.
    judge_run(run, opt, r, nullptr);
}

RunResult check_once(const CheckOptions &opt, Server *shared)
{
    EncodedPngs pngs;
    RunResult r = check_attempt(opt, shared, pngs);
    int runs = 1;
    while (r.cause_id == cause::frame_unseen && runs < kUnseenRuns) {
        r = check_attempt(opt, shared, pngs);
        ++runs;
    }
    r.unseen_runs = runs - 1;
    try {
        save_pngs(opt, r, pngs);
    } catch (const OutputError &e) {
        r.output_failed({cause::png_failed, e.file, e.error});
    } catch (const std::exception &e) {
        r.output_failed({cause::png_failed, opt.png, e.what()}); // not encoded
    }
    if (!opt.trace_file.empty()) {
        r.trace = keep_trace(r, opt.trace, opt.trace_file, opt.env, opt.timeout_ms());
    }
    return r;
}

// Builds a file name that differs for every repeat and attempt. With the name "size 4", three
// repeats, repeat 1 and attempt 1 it is "size_4-run2-attempt2.trace": both numbers count from 0 in
// the code and from 1 in the name, and a first attempt has no suffix.
std::string trace_path(const CheckOptions &opt, int repeat, int attempt)
{
    std::string name;
    for (char c : opt.name) {
        // A slash in the name becomes an underscore as well, so the trace lands directly in the
        // trace folder. Names that differ only in replaced characters give the same file.
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    }
    if (opt.repeat > 1) {
        name += "-run" + std::to_string(repeat + 1);
    }
    if (attempt > 0) {
        name += "-attempt" + std::to_string(attempt + 1);
    }
    // The separator is added only where the folder is given without one; an empty folder gives the
    // bare file name.
    return opt.trace.dir + (opt.trace.dir.empty() || opt.trace.dir.back() == '/' ? "" : "/") +
           name + ".trace";
}

void save_pngs(const CheckOptions &opt, RunResult &r)
{
    save_pngs(opt, r, EncodedPngs{});
}

std::vector<OutputFailure> CheckResult::all_output_failures() const
{
    std::vector<OutputFailure> all;
    for (const auto &r : runs) {
        all.insert(all.end(), r.output_failures.begin(), r.output_failures.end());
    }
    all.insert(all.end(), output_failures.begin(), output_failures.end());
    return all;
}

void CheckResult::settle_outputs(ExitMode mode)
{
    const auto failed = all_output_failures();
    if (!failed.empty() && overall.status != Status::Skip && exit_status(overall, mode) == 0) {
        overall = {Status::Error, true, failed.front().what()};
    }
}

std::string CheckResult::cause_id() const
{
    const auto failed = all_output_failures();
    if (overall.status == Status::Error && decided_run().status != Status::Error &&
        !failed.empty()) {
        return failed.front().cause_id;
    }
    return decided_run().cause_id;
}

std::vector<double> CheckResult::first_right_times() const
{
    std::vector<double> times;
    for (const auto &r : runs) {
        // Runs without a right frame are left out, so there may be fewer times than runs and the
        // two cannot be matched by index.
        if (r.first_right_ms()) {
            times.push_back(*r.first_right_ms());
        }
    }
    return times;
}

CheckResult check(const CheckOptions &opt, const Expectations &lists,
                  const std::function<void(const RunResult &, int, int)> &each)
{
    // Repeated runs share one private server; each starts on an empty screen.
    std::unique_ptr<Server> shared;
    if (!opt.kept_server.empty()) {
        // The judgement must not differ from a run on a server of its own.
        shared = std::make_unique<LentServer>(opt.kept_server);
        // The kept server must be what start_server() would have made for these options: same
        // kind, depth and screen. Anything else is refused with an exception before the first run.
        const Size screen = screen_for(opt.largest());
        if (shared->name() != opt.server || shared->depth() != opt.depth ||
            shared->screen().width != screen.width || shared->screen().height != screen.height) {
            throw std::runtime_error("the kept server " + opt.kept_server + " is a " +
                                     shared->name() + " of " + shared->screen().str() +
                                     " at depth " + std::to_string(shared->depth()) +
                                     "; these runs need a " + opt.server + " of " + screen.str() +
                                     " at depth " + std::to_string(opt.depth));
        }
    } else if ((opt.repeat > 1 || opt.retry > 0) && opt.display.empty()) {
        // Pays off only if the program may start more than once. In the remaining cases `shared`
        // stays null, and each run gets the given display or a server of its own.
        shared = start_server(opt.server, opt.largest(), opt.depth, 30s);
    }
    CheckResult c;
    for (int i = 0; i < opt.repeat; ++i) {
        CheckResult::Repeat rep;
        // Attempts of all repeats lie in one list, c.runs; a repeat is the range of `count`
        // entries from `first`. The attempt number is therefore the list's size less `first`,
        // taken before the run is added.
        rep.first = c.runs.size();
        rep.reported = run_with_retry(opt.name, opt.retry, lists, [&] {
            CheckOptions o = opt;
            if (!opt.trace.dir.empty()) {
                o.trace_file = trace_path(opt, i, static_cast<int>(c.runs.size() - rep.first));
            }
            c.runs.push_back(check_once(o, shared.get()));
            if (each) {
                // The run is in the list by now, hence the 1 taken off: the first attempt is
                // reported as 0, the same number its trace path was made with.
                each(c.runs.back(), i, static_cast<int>(c.runs.size() - rep.first - 1));
            }
            return c.runs.back().status;
        });
        rep.count = c.runs.size() - rep.first;
        // A later skip or pass never hides an earlier failure.
        if (i == 0 || worse(rep.reported, c.overall)) {
            // The status and the run that explains it change together. The last attempt of this
            // repeat stands for it, as it is the one on which the retries ended.
            c.overall = rep.reported;
            c.decided = c.runs.size() - 1;
        }
        c.repeats.push_back(rep);
        // An error or a skip ends the series, and the remaining repeats are neither run nor
        // listed.
        if (rep.reported.status == Status::Error || rep.reported.status == Status::Skip) {
            break;
        }
    }
    return c;
}

// ---- Outputs.

std::optional<Stats> stats(std::vector<double> v)
{
    if (v.empty()) {
        return std::nullopt;
    }
    // The vector is the function's own copy, so the caller's order is kept. For 9, 1, 5, 3 the
    // sorted middle pair is 3 and 5, the median 4; with an odd count the middle element is taken
    // as it is.
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return Stats{v.front(), median, v.back()};
}

namespace
{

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
    // A final newline in the text does not produce an extra blank line, and an empty line within
    // it is printed with the two spaces alone.
    for (std::string l; std::getline(in, l);) {
        o << "  " << l << "\n";
    }
}

} // namespace

namespace
{

// Under the verdict: the trace, the calls of the frame judged, the replay,
// and the two pictures side by side.
void write_trace_text(std::ostream &o, const CheckOptions &opt, const RunResult &r)
{
    const TraceResult &t = *r.trace;
    if (t.file.empty()) {
        o << "trace:   " << (t.error.empty() ? "dropped: the run passed" : t.error) << "\n";
        return;
    }
    o << "trace:   " << t.file << "\n";
    // The judge's replay, less its snapshot.
    o << "  replay it: ";
    for (const auto &[k, v] : replay_environment(t.replay_env, opt.trace.fix)) {
        o << k << "=" << shell_quote(v) << " ";
    }
    o << "glretrace " << shell_quote(t.file) << "\n";
    if (t.frame) {
        o << "calls of the frame judged (" << t.stage << "), as the program made them:\n";
        for (const auto &line : t.frame->summary) {
            o << "  " << line << "\n";
        }
    }
    if (!t.error.empty()) {
        o << "replay:  none: " << t.error << "\n";
        return;
    }
    std::string verdict = "not judged";
    if (t.replay.verdict) {
        verdict = t.replay.verdict->right ? "RIGHT" : "WRONG (" + t.replay.verdict->cause_id + ")";
    }
    o << "replay:  " << (t.replay.renderer.empty() ? "?" : t.replay.renderer) << ", after call "
      << t.frame->end << " (" << t.frame->end_name << "): " << verdict << "\n";
    o << "  " << conclusion_text(t.conclusion, t.replay, r.diag.renderer) << "\n";
    if (!t.capture_png.empty() || !t.replay_png.empty()) {
        const std::string left = "run (" + (r.diag.renderer.empty() ? "?" : r.diag.renderer) + ")";
        const std::string right =
            "replay (" + (t.replay.renderer.empty() ? "?" : t.replay.renderer) + ")";
        const std::string cap = t.capture_png.empty() ? "(no capture)" : t.capture_png;
        const size_t w = std::max(left.size(), cap.size()) + 3;
        o << "pictures: " << left << std::string(w - left.size(), ' ') << right << "\n";
        o << "          " << cap << std::string(w - cap.size(), ' ')
          << (t.replay_png.empty() ? "(none)" : t.replay_png) << "\n";
    }
}

} // namespace

void write_text(std::ostream &o, const CheckOptions &opt, const RunResult &r)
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
    if (r.loaded) {
        o << "driver:  " << driver_text(*r.loaded) << "\n";
        o << "opengl:  " << opengl_text(*r.loaded) << "\n";
    } else if (r.exit) {
        o << "driver:  not known: the program's mappings were not read while it ran\n";
    }
    indented(o, "output", r.out, r.out_bytes, r.out_truncated);
    indented(o, "standard error", r.err, r.err_bytes, r.err_truncated);
    for (const auto &s : r.stages) {
        if (!s.begun && s.cause_id != cause::not_run) {
            continue; // the verdict says why
        }
        o << s.name << ": ";
        if (!s.verdict) {
            // A size refused has no frame: the cause says what was given.
            o << (s.begun && s.cause_id != cause::size_refused ? "no capture" : s.cause) << "\n";
            continue;
        }
        // The verdict line is the run's, below.
        auto text = describe(*s.verdict);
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
    for (const auto &f : r.output_failures) {
        o << "not written: " << f.file << " (" << f.error << ")\n";
    }
    std::string verdict = status_name(r.status);
    std::transform(verdict.begin(), verdict.end(), verdict.begin(), ::toupper);
    o << "verdict: " << verdict;
    if (!r.cause.empty()) {
        o << " (" << r.cause_id << "): " << r.cause;
    }
    o << "\n";
    if (r.trace) {
        write_trace_text(o, opt, r);
    }
}

void write_text_attempt(std::ostream &o, const CheckOptions &opt, const RunResult &r, int repeat,
                        int attempt)
{
    if (attempt > 0) {
        o << "attempt " << attempt + 1 << ":\n";
    }
    // The first run, a failing one and any retry are printed in full; further passing repeats get
    // one line each, which keeps a long series readable.
    if (repeat == 0 || r.status != Status::Pass || attempt > 0) {
        if (opt.repeat > 1) {
            o << "run " << repeat + 1 << " of " << opt.repeat << ":\n";
        }
        write_text(o, opt, r);
    } else {
        char buf[128];
        snprintf(buf, sizeof buf, "run %d of %d: %s, first right frame after %.1f ms\n", repeat + 1,
                 opt.repeat, status_name(r.status), r.first_right_ms().value_or(0));
        o << buf;
    }
}

void write_text_summary(std::ostream &o, const CheckOptions &opt, const CheckResult &c)
{
    const auto times = c.first_right_times();
    if (auto st = stats(times); opt.repeat > 1 && st) {
        char buf[160];
        snprintf(buf, sizeof buf,
                 "first right frame over %zu runs: min %.1f ms, median %.1f ms, max %.1f ms\n",
                 times.size(), st->min, st->median, st->max);
        o << buf;
    }
    // The check's own outputs that failed; one that made an error of what
    // would have passed says so in the last verdict line.
    const bool by_output = c.overall.status == Status::Error &&
                           c.decided_run().status != Status::Error &&
                           !c.all_output_failures().empty();
    if (!by_output && (opt.repeat > 1 || opt.retry > 0 || !c.overall.note.empty())) {
        o << "status: " << status_name(c.overall.status)
          << (c.overall.note.empty() ? "" : " (" + c.overall.note + ")") << "\n";
    }
    for (const auto &f : c.output_failures) {
        o << "not written: " << f.file << " (" << f.error << ")\n";
    }
    if (by_output) {
        o << "verdict: ERROR (" << c.cause_id() << "): " << c.overall.note << "\n";
    }
}

json to_json(const CheckResult &c, const CheckOptions &opt, ExitMode mode)
{
    const RunResult &decided = c.decided_run();
    auto st = stats(c.first_right_times());
    json j;
    j["verdict"] = status_name(decided.status);
    j["status"] = status_name(c.overall.status);
    j["cause_id"] = c.cause_id();
    j["note"] = c.overall.note;
    j["exit_code"] = exit_status(c.overall, mode);
    if (const auto failed = c.all_output_failures(); !failed.empty()) {
        j["output_failures"] = to_json(failed);
    }
    j["program"] = opt.program;
    j["args"] = opt.args;
    j["env"] = opt.env;
    j["hold_ms"] = opt.hold_ms;
    j["runs"] = json::array();
    for (const auto &r : c.runs) {
        j["runs"].push_back(to_json(r));
    }
    j["first_right_frame_ms"] =
        st ? json{{"min", st->min}, {"median", st->median}, {"max", st->max}} : json(nullptr);
    return j;
}

CheckResult check_from_json(const json &j)
{
    CheckResult c;
    for (const auto &r : j.value("runs", json::array())) {
        c.runs.push_back(run_from_json(r));
    }
    // A status that is missing or not known counts as an error, so damaged JSON cannot pass for a
    // success.
    c.overall.status = parse_status(j.value("status", "error")).value_or(Status::Error);
    c.overall.note = j.value("note", "");
    c.overall.fails = j.value("exit_code", 0) != 0;
    if (c.runs.empty()) {
        // Nothing was run: an error, never a pass.
        RunResult none;
        none.cannot_judge(cause::check_failed, "the check's JSON holds no run");
        c.runs.push_back(none);
    }
    c.decided = c.runs.size() - 1;
    // The division into repeats is not restored: all runs form a single one, and the last run
    // decides.
    c.repeats.push_back({c.overall, 0, c.runs.size()});
    return c;
}

std::string piglit_lines(const CheckResult &c)
{
    const auto stages = c.decided_run().counted_stages();
    std::vector<std::string> names;
    for (const auto &s : stages) {
        names.push_back(s.name);
    }
    // The names of all stages are announced first, then comes a result for each, then the overall
    // one. Both loops go over the same list, so each announced name gets its result.
    std::string out = piglit_enumerate(names);
    for (const auto &s : stages) {
        out += piglit_subtest(s.name, s.status);
    }
    return out + piglit_result(c.overall.status);
}

std::vector<JunitCase> junit_cases(const CheckResult &c, const CheckOptions &opt)
{
    std::vector<JunitCase> cases;
    for (size_t i = 0; i < c.repeats.size(); ++i) {
        const auto &rep = c.repeats[i];
        for (size_t k = 0; k < rep.count; ++k) {
            // Numbers appear only where there is more than one to tell apart: "run 2, attempt 1"
            // with repeats and retries, "attempt 1" with retries alone, and nothing for a single
            // run.
            std::string label = opt.repeat > 1 ? "run " + std::to_string(i + 1) : "";
            if (rep.count > 1) {
                label += (label.empty() ? "attempt " : ", attempt ") + std::to_string(k + 1);
            }
            // Every attempt is passed the status its repeat ended with, so that a failure which a
            // retry made good can be told from one that stood.
            auto cs = junit_cases(opt.name, label, c.runs[rep.first + k], rep.reported);
            cases.insert(cases.end(), cs.begin(), cs.end());
        }
    }
    return cases;
}

JunitProperties junit_properties(const CheckResult &c)
{
    std::vector<const RunResult *> runs;
    for (const auto &r : c.runs) {
        runs.push_back(&r);
    }
    return junit_properties(runs);
}

} // namespace trix
