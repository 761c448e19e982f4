// The judgement of a run, on runs replayed by a fake: recorded frames (right
// images made from trix::expected_image, then altered), holds, resizes, the
// program's output and its end, so that every conclusion is reached without
// a process or an X server. Also the program's output contract and the JSON
// of a result, written and read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "trix/check.hpp"
#include "trix/judge.hpp"
#include "trix/report.hpp"
#include "trix/xerror.hpp"

#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

using trix::Clock;
using trix::Exit;
using trix::Image;
using trix::Size;
using trix::Status;
using namespace std::chrono_literals;

namespace
{

// The three lines the program prints when its load went well, each ended by a line feed, the last
// with an empty value. Script takes this as its default output, so a case about a program that
// printed nothing must clear it. The renderer name "fake" is expected again in the parsed
// diagnostics and in the conclusion of a trace, so a change here must be made there too.
const std::string kLines =
    "GL_RENDERER = fake\nglGetError = 0x0\nglError(GL_PROGRAM_ERROR_STRING_ARB) = \n";

// The dynamic linker's word for a preload it could not find.
const char *const kPreloadRefused = "ERROR: ld.so: object 'libtri_fault.so' from LD_PRELOAD "
                                    "cannot be preloaded (cannot open shared object file): "
                                    "ignored.\n";

// A right window: what expected_image() shows, its band (where either side
// is right) given one of the colours allowed there.
Image right_image(int w, int h)
{
    // expected_image() puts kBandMark where more than one colour may be right. The mark says
    // nothing about what a renderer draws there, so each marked pixel has to be replaced before
    // the image can serve as a captured frame.
    Image img = trix::expected_image(w, h);
    const trix::Judge judge(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (img.at(x, y) == trix::kBandMark) {
                // The mask has one bit for each region whose colour is allowed here, bit n for the
                // region numbered n. Counting trailing zeros picks the lowest: a mask of binary
                // 110 gives region 1. The builtin is undefined for zero, so this relies on a band
                // pixel having at least one allowed region.
                const unsigned allowed = judge.allowed(x, y);
                const auto r = static_cast<trix::Region>(__builtin_ctz(allowed));
                const auto c = trix::expected_colour(r);
                // Scales a channel from 0..1 to a byte, rounding to the nearest: 0.25 gives 63.75
                // and so 64. A value outside 0..1 would not fit the byte, and the cast would wrap
                // it rather than clamp it.
                auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
                img.set(x, y, {q(c.r), q(c.g), q(c.b)});
            }
        }
    }
    return img;
}

// The upper triangle in the lower one's colour: the parameter change missed.
Image missed_change(int w, int h)
{
    Image img = right_image(w, h);
    // Samples one point inside each triangle instead of naming the colours. Row 0 is the top, so h
    // / 4 lies in the upper triangle and 3 * h / 4 in the lower; at 250x250 the points are (187,
    // 62) and (187, 187). The image must be large enough for both points to fall clear of the
    // edges.
    const auto upper = img.at(3 * w / 4, h / 4), lower = img.at(3 * w / 4, 3 * h / 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The comparison is exact and covers the whole image, so band pixels that were given
            // the upper colour change as well. A few left behind would show a colour that a
            // renderer missing the change could not have drawn.
            if (img.at(x, y) == upper) {
                img.set(x, y, lower);
            }
        }
    }
    return img;
}

// An image of one colour throughout. With kMarker it is a window the program never drew into, with
// the clear colour a window with no triangles, and drawn_to() and old_viewport() use it as the
// ground they copy a scene onto.
Image filled(int w, int h, trix::Rgb8 c)
{
    Image img = Image::rgb8(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.set(x, y, c);
        }
    }
    return img;
}

// Adds each comparison as 0 or 1, so only pixels equal in all channels count; a near match adds
// nothing.
long count(const Image &img, trix::Rgb8 c)
{
    long n = 0;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            n += img.at(x, y) == c;
        }
    }
    return n;
}

// A frame the program has finished. The marker count is taken from the image itself, so the two
// cannot disagree: an image with ten marker pixels gives marked = 10. The capture time is the
// moment the script is built, not the moment FakeRun hands the frame over, so the cases ask
// whether a time is known and not what it is.
trix::Frame final_frame(const Image &img)
{
    trix::Frame f;
    f.image = img;
    f.captured = Clock::now();
    f.final = true;
    f.marked = count(img, trix::kMarker);
    return f;
}

// A frame the program did not finish: final keeps its default and no marker count is given. With
// an image, the judge can still say what was last seen; without one, there is nothing to describe.
// FakeRun::frame() also falls back on this when a script has run out of frames.
trix::Frame unfinished(std::optional<Image> img = std::nullopt)
{
    trix::Frame f;
    f.image = std::move(img);
    f.captured = Clock::now();
    return f;
}

// What happens in a replayed run, step by step.
struct Script {
    bool window = true;          // the window is found
    bool kept_from_view = false; // when it is not, a window manager keeps it
    // Handed out front first, one for each call of frame(). Once the queue is empty frame() gives
    // unfinished frames without an image, so a script that asks for a resize but lists one frame
    // describes a program that hangs after the resize.
    std::deque<trix::Frame> frames;
    std::deque<trix::Hold> holds; // a hold that sees no change where none is given
    // Applies to each resize() of the run, and is what size() answers afterwards. It does not
    // alter the images in frames, so a case that goes on to judge a frame must supply one of the
    // matching size.
    std::optional<Size> given;    // what a resize gives; the size asked for if none
    std::string out = kLines;     // standard output by the first frame
    // Appended once, at the second call of frame() or at Escape, whichever comes first. Text added
    // there reaches the judge after it has judged the first frame, which is what tells late output
    // from wrong opening lines.
    std::string out_later;        // and after it, by the end
    std::string err;
    // When the program ends by itself: after this many frames (-1: before
    // its window, -2: never), and how.
    int ends_after = -2;
    // Qualifies ends_after and has no effect without it. If false, the program is already dead
    // when frame() returns, and the next hold finds it so; if true, it is alive after the frame
    // and dies inside the hold that follows.
    bool ends_in_hold = false; // in the hold after its last frame
    Exit ends_with{false, 0, 0};
    std::optional<Exit> on_escape = Exit{false, 1, 0}; // nothing: it does not end
    // Called at each frame(), before a frame is taken from the queue. Whatever type it throws goes
    // straight through to the judge, so the type chosen here decides the cause: trix::XLost for a
    // lost server, trix::RunError with its own id, or any other standard exception.
    std::function<void()> throws_at_frame;             // a step that throws
    std::function<void()> throws_at_window;
    std::optional<std::string> stopped_answering;         // the X server, past a deadline
    Size opened{trix::scene::width, trix::scene::height}; // the window's size as shown
    bool maps_windows = true;                             // no window manager runs
    bool real_escape = true;                              // else a synthetic key event
    std::optional<std::string> exit_unseen; // the exit given is a launcher's, not the program's
    bool server_goes = false;               // the X server goes as the program ends
    // Matters when the program is dead before window() is asked, which then finds nothing. The end
    // is then put in the first frame's stage instead of before any stage.
    bool shown = false;                     // the window was shown, whether or not it is found
    // What the run saw of the program's environment (RunSteps').
    std::optional<std::string> elsewhere, restarted, limit;
    // What maps() answers, but only between window() finding the window and the program's end.
    // Setting it on a script that ends before its window therefore has no effect, and a test below
    // relies on that.
    std::string maps; // of the window's owner, while it runs and once its window was found
    std::string wm;   // the window manager's name, if one runs
    // Compared with the size the window is found at: where the two are equal, the program chose
    // that size and no window manager is held to have changed it.
    std::optional<Size> made_at; // the size the program made its window at
};

// Plays a Script through the steps judge_run() calls, without waiting, so a timeout is reached at
// once. The order of calls is the judge's; this class only counts frames and remembers whether the
// program is alive. Most answers depend on alive_, which end_with() clears for good: once the
// program has ended no window is found, a hold reports the end and the mappings are empty.
class FakeRun : public trix::RunSteps
{
  public:
    // The parameter is moved from, so the body must read s_ and not s. An ends_after of -1 ends
    // the program here, before the first step, and window() will then find nothing whatever the
    // script says about the window.
    explicit FakeRun(Script s) : s_(std::move(s)), t0_(Clock::now())
    {
        out_ = s_.out;
        if (s_.ends_after == -1) {
            end_with(s_.ends_with);
        }
    }

    Clock::time_point started() const override { return t0_; }
    // One second agrees with the timeout judged() sets in the options, and the expected causes
    // quote it as "within 1 s". Nothing in this class waits for the deadline.
    Clock::time_point deadline() const override { return t0_ + 1s; }
    Clock::time_point deadline_from_now() const override { return Clock::now() + 1s; }

    trix::WindowId window(Clock::time_point) override
    {
        // Throwing comes before the test for a window, so a script can fail this step even though
        // its window and alive flags would let it succeed.
        if (s_.throws_at_window) {
            s_.throws_at_window();
        }
        // Zero means no window. It is given both for a program that is dead and for one that runs
        // without showing a window; the judge tells them apart with running(), kept_from_view()
        // and the other questions.
        if (!s_.window || !alive_) {
            return 0;
        }
        // The size is known only from here on; until the window is found size() answers the zero
        // size. Setting found_ also opens maps(), as mappings are read from the window's owner.
        size_ = s_.opened;
        found_ = true;
        return 42;
    }
    bool kept_from_view() override { return alive_ && s_.kept_from_view; }
    trix::Frame frame(Clock::time_point, std::chrono::milliseconds) override
    {
        // Counted before anything else, so ends_after = 1 means the first frame, and a step that
        // throws still counts as one.
        ++frames_;
        if (s_.throws_at_frame) {
            s_.throws_at_frame();
        }
        // Copied before it is popped, since popping destroys the element that front() refers to.
        trix::Frame f = s_.frames.empty() ? unfinished() : s_.frames.front();
        if (!s_.frames.empty()) {
            s_.frames.pop_front();
        }
        if (frames_ == 2) {
            later(); // after the first frame was judged
        }
        // The program ends as this frame is taken, but the frame is still returned. So a script
        // can give a right frame from a program that is already dead, and the judge learns of the
        // end only from what it asks next. With an unfinished frame the same setting is an end
        // before any frame.
        if (s_.ends_after == frames_ && !s_.ends_in_hold) {
            end_with(s_.ends_with);
        }
        return f;
    }
    trix::Hold hold(const Image &seen, std::chrono::milliseconds) override
    {
        // The end is reported before the script's holds are looked at, so a queued change cannot
        // be seen in the window of a dead program. The third value says the program has ended.
        if (!alive_) {
            return trix::Hold{false, std::nullopt, true, std::nullopt};
        }
        // frames_ is the number of frames already given, so this is the hold right after frame
        // number ends_after. The program dies here, and the hold itself reports it.
        if (s_.ends_after == frames_ && s_.ends_in_hold) {
            end_with(s_.ends_with);
            trix::Hold h;
            h.ended = true;
            return h;
        }
        // Returning the very image the judge passed in makes the hold one without a change. Right
        // frames need no scripted hold because of this default.
        if (s_.holds.empty()) {
            return trix::Hold{false, seen, false, std::nullopt};
        }
        auto h = s_.holds.front();
        s_.holds.pop_front();
        return h;
    }
    Size resize(Size want) override
    {
        // The granted size is stored, not the wanted one, so that size() agrees with the return
        // value. Asking for 400x200 with given at 1276x985 leaves the window at 1276x985.
        size_ = s_.given.value_or(want);
        return size_;
    }
    Size size() const override { return size_; }
    bool maps_windows() const override { return s_.maps_windows; }
    std::string wm_name() const override { return s_.wm; }
    std::optional<Size> made_at() const override { return s_.made_at; }
    bool real_escape() const override { return s_.real_escape; }
    void escape() override
    {
        // Recorded before the reaction, so escaped() is true even for a program that ignores the
        // key. Late output is added before the end, so that it is there when the judge reads the
        // output after the exit.
        escaped_ = true;
        later();
        if (alive_ && s_.on_escape) {
            end_with(*s_.on_escape);
        }
    }
    bool running() override { return alive_; }
    std::optional<Exit> wait_exit(std::chrono::milliseconds) override
    {
        // Answers at once whatever time it is given: a program still alive now will not end by
        // waiting, so there is nothing to wait for.
        return alive_ ? std::nullopt : exit_;
    }
    std::optional<Exit> exit_info() const override { return exit_; }
    void end() override
    {
        // Only a live program is killed. Without the test a normal exit would be overwritten by
        // SIGKILL, and killed() could no longer tell a program that had to be forced from one that
        // left by itself.
        if (alive_) {
            end_with(Exit{true, 0, SIGKILL});
            killed_ = true;
        }
    }
    trix::Output out() const override { return output(out_); }
    trix::Output err() const override { return output(s_.err); }
    long peak_rss_kib() const override { return 1234; }
    std::optional<std::string> stopped_answering() const override { return s_.stopped_answering; }
    std::optional<std::string> exit_unseen() const override { return s_.exit_unseen; }
    // A server that goes takes effect only once the program has ended. While the program lives the
    // server answers, so the judge meets the loss when it looks into the end, not in the middle of
    // a frame.
    bool server_answers() override { return alive_ || !s_.server_goes; }
    bool was_shown() const override { return s_.shown; }
    std::optional<std::string> window_elsewhere() override { return s_.elsewhere; }
    std::optional<std::string> restarted() override { return s_.restarted; }
    std::optional<std::string> limit_reached() override { return s_.limit; }
    std::string maps() const override { return alive_ && found_ ? s_.maps : std::string(); }

    bool escaped() const { return escaped_; }
    bool killed() const { return killed_; }

  private:
    // The whole text goes into head and bytes is its full length, so the output is complete and
    // the judge sees nothing cut off.
    static trix::Output output(const std::string &text)
    {
        trix::Output o;
        o.head = text;
        o.bytes = text.size();
        return o;
    }
    // Clearing the text makes a second call harmless: both frame() and escape() call this, and the
    // late output must not appear twice.
    void later()
    {
        out_ += s_.out_later;
        s_.out_later.clear();
    }
    // The one place where alive_ and exit_ change. Keeping them together means an exit is known
    // exactly when the program is not alive, which running(), wait_exit() and exit_info() depend
    // on.
    void end_with(Exit e)
    {
        alive_ = false;
        exit_ = e;
    }

    Script s_;
    Clock::time_point t0_;
    std::string out_;
    bool alive_ = true, escaped_ = false, killed_ = false, found_ = false;
    std::optional<Exit> exit_;
    Size size_{};
    int frames_ = 0;
};

// Replays one script through judge_run() and gives back the result. The fake run is kept in a
// static, so the pointer handed out through seen stays valid after the return, but only until the
// next call of this function, which destroys that run. A test that needs the run must look at it
// before it judges another script.
trix::RunResult judged(Script s, std::optional<Size> resize = std::nullopt,
                       FakeRun **seen = nullptr)
{
    trix::CheckOptions opt;
    opt.size = resize;
    // In seconds; it must agree with FakeRun's deadlines, as the causes in the tables name the
    // time allowed.
    opt.timeout = 1;
    static std::unique_ptr<FakeRun> last;
    last = std::make_unique<FakeRun>(std::move(s));
    trix::RunResult r;
    r.display = ":9"; // where the run is
    trix::judge_run(*last, opt, r);
    if (seen) {
        *seen = last.get();
    }
    return r;
}

// One row of the tables below: a run to replay and what must be concluded from it. The script is a
// function, so its images are made when the test runs and not when the table is built. The vectors
// stages and causes go in step and must be of equal length, because the test reads both with one
// index.
struct Conclusion {
    const char *name;
    std::function<Script()> script;
    std::optional<Size> resize;
    Status status;
    const char *cause_id;
    const char *cause;                // part of the cause
    std::vector<Status> stages;       // each stage's status
    std::vector<const char *> causes; // each stage's cause id
    // GoogleTest prints the parameter in its messages, and without this it would fall back on a
    // dump of the object's bytes.
    friend void PrintTo(const Conclusion &c, std::ostream *os) { *os << c.name; }
};

class CheckJudgement : public ::testing::TestWithParam<Conclusion>
{
};

// Judges the row's script and compares the run's status, cause id and cause, then each stage.
// Checks that hold for any conclusion follow: the program is no longer running and its exit is
// recorded. A new row therefore tests the clean-up of its path as well, without asking for it.
TEST_P(CheckJudgement, ReachesItsConclusion)
{
    const auto &c = GetParam();
    FakeRun *run = nullptr;
    auto r = judged(c.script(), c.resize, &run);
    // Compares the names and not the enumerators, so a failure reads as words. The cause is added
    // to the message because it usually says which path the judge took instead.
    EXPECT_EQ(trix::status_name(r.status), std::string(trix::status_name(c.status))) << r.cause;
    EXPECT_EQ(r.cause_id, c.cause_id) << r.cause;
    // Only part of the cause has to match. An empty expected cause is found in any string, so rows
    // that give "" here do not check the wording at all.
    EXPECT_NE(r.cause.find(c.cause), std::string::npos) << r.cause;
    // Several scripts feed text of more than one line into the cause, such as a compile message or
    // two lines of standard error. They must arrive joined, not with their line feeds.
    EXPECT_EQ(r.cause.find('\n'), std::string::npos) << "the cause is one line: " << r.cause;
    // Must be an assertion that stops the test: the loop below indexes r.stages by the expected
    // count and would read past the end if there were fewer.
    ASSERT_EQ(r.stages.size(), c.stages.size());
    for (size_t i = 0; i < c.stages.size(); ++i) {
        EXPECT_EQ(trix::status_name(r.stages[i].status),
                  std::string(trix::status_name(c.stages[i])))
            << r.stages[i].name;
        EXPECT_EQ(r.stages[i].cause_id, c.causes[i]) << r.stages[i].name;
    }
    // Whatever was concluded, the program was ended and its end recorded.
    EXPECT_FALSE(run->running());
    EXPECT_TRUE(r.exit.has_value());
    EXPECT_EQ(r.peak_rss_kib, 1234);
    // A right first frame says when it came.
    if (!r.stages.empty() && r.stages[0].status == Status::Pass) {
        EXPECT_TRUE(r.first_right_ms());
    }
}

// The base of most rows: a 250x250 window, one right frame, the expected three lines, no change in
// the hold and exit status 1 on Escape. This passes, so a row that alters one field shows what
// that field alone does.
Script right()
{
    Script s;
    s.frames = {final_frame(right_image(250, 250))};
    return s;
}

// The second frame is what the judge meets after the window has changed size, because of the size
// asked for or a resize seen in the hold. Its image must have the new size. If neither happens,
// the frame is not needed and stays in the queue.
Script right_then(trix::Frame second)
{
    Script s = right();
    s.frames.push_back(std::move(second));
    return s;
}

// Runs where no window manager interferes, apart from a few rows that say so. Each row's name
// becomes part of the test's name through the last argument, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replayed, CheckJudgement,
    ::testing::Values(
        Conclusion{"Right", right, std::nullopt, Status::Pass, "", "", {Status::Pass}, {""}},
        Conclusion{"RightResized",
                   [] { return right_then(final_frame(right_image(300, 200))); },
                   Size{300, 200},
                   Status::Pass,
                   "",
                   "",
                   {Status::Pass, Status::Pass},
                   {"", ""}},
        Conclusion{"WrongAfterResize",
                   [] { return right_then(final_frame(missed_change(400, 200))); },
                   Size{400, 200},
                   Status::Fail,
                   "param-change-missed",
                   "did not apply the parameter change",
                   {Status::Pass, Status::Fail},
                   {"", "param-change-missed"}},
        Conclusion{"WrongFirstFrame",
                   [] {
                       Script s;
                       // A size is asked for, yet one stage is expected: after a wrong first frame
                       // the judge does not go on to the resize, so no second frame is needed.
                       s.frames = {final_frame(missed_change(250, 250))};
                       return s;
                   },
                   Size{300, 300},
                   Status::Fail,
                   "param-change-missed",
                   "the upper triangle shows the lower triangle's colour",
                   {Status::Fail},
                   {"param-change-missed"}},
        // A library the environment named was refused: whatever the image
        // and however the program ended, the run is not of the driver meant.
        Conclusion{"PreloadRefusedRightImage",
                   [] {
                       Script s = right();
                       // The image is right and the program exits as it should, so the refused
                       // preload is the only reason not to pass. A pass would be credited to a
                       // driver that was not there.
                       s.err = kPreloadRefused;
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "preload-failed",
                   "the dynamic linker did not preload libtri_fault.so from LD_PRELOAD (cannot "
                   "open shared object file): the program ran without it",
                   {Status::Error},
                   {"preload-failed"}},
        Conclusion{"PreloadRefusedWrongImage",
                   [] {
                       Script s;
                       s.frames = {final_frame(missed_change(250, 250))};
                       s.err = kPreloadRefused;
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "preload-failed",
                   "says nothing about the driver meant",
                   {Status::Error},
                   {"preload-failed"}},
        Conclusion{"PreloadRefusedThenCrashed",
                   [] {
                       Script s = right();
                       // The refusal is the second line of standard error, so it must be looked
                       // for beyond the first. It also outranks the crash in the hold, which would
                       // otherwise be concluded as "crashed".
                       s.err = std::string("warning: first\n") + kPreloadRefused;
                       s.ends_after = 1;
                       s.ends_in_hold = true;
                       s.ends_with = Exit{true, 0, SIGSEGV};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "preload-failed",
                   "libtri_fault.so from LD_PRELOAD",
                   {Status::Error},
                   {"preload-failed"}},
        Conclusion{"NeededLibraryRefused",
                   [] {
                       Script s;
                       // The linker stopped the program before its main() could print, so the
                       // default lines must go. As it ended before any window, no stage is
                       // expected.
                       s.out.clear();
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 127, 0};
                       s.err = "/opt/tri-param: error while loading shared libraries: "
                               "libGL.so.1: cannot open shared object file: No such file or "
                               "directory\n";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "preload-failed",
                   "the dynamic linker could not load libGL.so.1, which the program needs "
                   "(cannot open shared object file: No such file or directory): the program "
                   "could not start",
                   {},
                   {}},
        Conclusion{"DriverRefusedByTheImplementationsLoader",
                   [] {
                       Script s;
                       s.out.clear();
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       // The cause keeps the library's path and the reason but not the bracketed
                       // search paths. The line after it, which names only the driver, carries no
                       // path or reason to report.
                       s.err = "libGL error: MESA-LOADER: failed to open swrast: "
                               "/build/dri/swrast_dri.so: undefined symbol: nir_foo (search "
                               "paths /build/dri, suffix _dri)\n"
                               "libGL error: failed to load driver: swrast\n";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "preload-failed",
                   "the OpenGL implementation could not load /build/dri/swrast_dri.so "
                   "(undefined symbol: nir_foo)",
                   {},
                   {}},
        Conclusion{"TooSmallAfterResize",
                   [] {
                       // The resize is granted and the frame is final, but 3x3 pixels leave too
                       // little to judge. That is an error and not a failure of the renderer, and
                       // the first stage keeps its pass.
                       return right_then(final_frame(filled(3, 3, {0, 0, 0})));
                   },
                   Size{3, 3},
                   Status::Error,
                   "too-small",
                   "too small to judge",
                   {Status::Pass, Status::Error},
                   {"", "too-small"}},
        Conclusion{"Hung",
                   [] {
                       Script s;
                       // Not final, and still the marker everywhere: the program hung. The same
                       // image in a final frame is the case "NothingPresented" below, a failure
                       // instead of a timeout, so it is the end of the frame that decides and not
                       // the picture.
                       s.frames = {unfinished(filled(250, 250, trix::kMarker))};
                       return s;
                   },
                   std::nullopt,
                   Status::Timeout,
                   "hung",
                   "did not finish a frame within 1 s (last seen: nothing was drawn",
                   {Status::Timeout},
                   {"hung"}},
        Conclusion{"HungWithAFailedLoad",
                   [] {
                       Script s;
                       s.out = "GL_RENDERER = fake\nglGetError = 0x502\n"
                               "glError(GL_PROGRAM_ERROR_STRING_ARB) = line 1\nbad\n";
                       s.frames = {unfinished()};
                       return s;
                   },
                   std::nullopt,
                   Status::Timeout,
                   "hung",
                   "failed to load (glGetError = 0x502: line 1 / bad); the program hung",
                   {Status::Timeout},
                   {"hung"}},
        Conclusion{"NoWindowInTime",
                   [] {
                       Script s;
                       // The program lives and has no window, and nothing else explains it, so the
                       // time limit is the conclusion. The next row differs only in that a window
                       // manager is known to keep the window back, which takes the blame off the
                       // program.
                       s.window = false;
                       return s;
                   },
                   std::nullopt,
                   Status::Timeout,
                   "hung",
                   "no window titled \"First Tri\" within 1 s",
                   {},
                   {}},
        Conclusion{"KeptFromView",
                   [] {
                       Script s;
                       s.window = false;
                       s.kept_from_view = true;
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "not-shown",
                   "the window manager did not show it",
                   {},
                   {}},
        Conclusion{"NothingPresented",
                   [] {
                       Script s;
                       s.frames = {final_frame(filled(250, 250, trix::kMarker))};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "nothing-presented",
                   "the program presented nothing",
                   {Status::Fail},
                   {"nothing-presented"}},
        Conclusion{"PartlyStale",
                   [] {
                       Image img = missed_change(250, 250);
                       // Ten pixels of the top row, which is background, are put back to the
                       // marker. The triangles are untouched, so the missed change stays the cause
                       // and the stale pixels are only added to it in brackets, with their number.
                       for (int x = 0; x < 10; ++x) {
                           img.set(x, 0, trix::kMarker);
                       }
                       Script s;
                       s.frames = {final_frame(img)};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "param-change-missed",
                   "(10 pixels were never drawn: they still show the judge's marker)",
                   {Status::Fail},
                   {"param-change-missed"}},
        Conclusion{"ChangedAfterComplete",
                   [] {
                       Script s = right();
                       // The hold reports a change and shows an all black window. The frame before
                       // it was right, but a right frame has to stay, so the first stage turns
                       // into a failure and the cause describes what the window shows now.
                       s.holds = {trix::Hold{true, filled(250, 250, {0, 0, 0}), false, std::nullopt}};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "changed-after-complete",
                   "the window changed after the program had finished a right frame: nothing "
                   "was drawn",
                   {Status::Fail},
                   {"changed-after-complete"}},
        Conclusion{"ChangedToUnreadable",
                   [] {
                       Script s = right();
                       // A change without an image: the window could no longer be read. It fails
                       // like any other change, only the description differs.
                       s.holds = {trix::Hold{true, std::nullopt, false, std::nullopt}};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "changed-after-complete",
                   "it could no longer be read",
                   {Status::Fail},
                   {"changed-after-complete"}},
        Conclusion{"EndedWithinTheHold",
                   [] {
                       Script s = right();
                       // The exit status is the script's default of 0. Even an orderly end is too
                       // early here, since the program should run until Escape is pressed.
                       s.ends_after = 1;
                       s.ends_in_hold = true;
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "early-exit",
                   "the program exited after a right frame with exit status 0",
                   {Status::Fail},
                   {"early-exit"}},
        Conclusion{"ExitedBeforeAFrame",
                   [] {
                       Script s;
                       s.frames = {unfinished()};
                       s.ends_after = 1;
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "early-exit",
                   "exited before it finished a frame with exit status 0, before the judge "
                   "pressed Escape",
                   {Status::Fail},
                   {"early-exit"}},
        Conclusion{"CrashedBeforeAFrame",
                   [] {
                       Script s;
                       s.frames = {unfinished()};
                       s.ends_after = 1;
                       s.ends_with = Exit{true, 0, SIGSEGV};
                       return s;
                   },
                   std::nullopt,
                   Status::Crash,
                   "crashed",
                   "the program crashed before it finished a frame: killed by signal 11",
                   {Status::Crash},
                   {"crashed"}},
        Conclusion{"CrashedBeforeItsWindow",
                   [] {
                       Script s;
                       // Ends before window() is asked and was not seen shown, so there is no
                       // stage to hold the crash. The next row sets shown and expects the same
                       // cause id, but within a first stage.
                       s.ends_after = -1;
                       s.ends_with = Exit{true, 0, SIGABRT};
                       return s;
                   },
                   std::nullopt,
                   Status::Crash,
                   "crashed",
                   "crashed before its window was shown",
                   {},
                   {}},
        // Shown, then gone with the program before the judge found it: the
        // same stage and words as when it is found a moment sooner.
        Conclusion{"CrashedAfterItsWindowWasShown",
                   [] {
                       Script s;
                       s.shown = true;
                       s.ends_after = -1;
                       s.ends_with = Exit{true, 0, SIGSEGV};
                       return s;
                   },
                   std::nullopt,
                   Status::Crash,
                   "crashed",
                   "the program crashed before it finished a frame: killed by signal 11",
                   {Status::Crash},
                   {"crashed"}},
        Conclusion{"MissingExtension",
                   [] {
                       Script s;
                       // Skipping takes the program's own message about the extension together
                       // with its end before a window. The row after this has the same exit status
                       // with another message, and is a failure: status 1 alone must not excuse a
                       // run.
                       s.out = trix::kMissingExtension;
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Skip,
                   "missing-extension",
                   "lacks GL_ARB_fragment_program",
                   {},
                   {}},
        Conclusion{"ExitStatusOneWithOtherOutput",
                   [] {
                       Script s;
                       s.out = "Error: something else\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "early-exit",
                   "exited before its window was shown with exit status 1",
                   {},
                   {}},
        Conclusion{"LoadFailedRightImage",
                   [] {
                       Script s = right();
                       // The image is right, and the run fails all the same: the program reported
                       // an error while loading, and a right picture does not undo that.
                       s.out = "GL_RENDERER = fake\nglGetError = 0x502\n"
                               "glError(GL_PROGRAM_ERROR_STRING_ARB) = line 3: error\n";
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "load-failed",
                   "the fragment program failed to load (glGetError = 0x502: line 3: error)",
                   {Status::Fail},
                   {"load-failed"}},
        Conclusion{"LoadFailedWrongImage",
                   [] {
                       Script s;
                       s.out = "GL_RENDERER = fake\nglGetError = 0x502\n"
                               "glError(GL_PROGRAM_ERROR_STRING_ARB) = line 3: error\n";
                       // 77 is the grey of glClearColor's 0.3 as a byte: 0.3 * 255 is 76.5, which
                       // rounds up. The image is therefore pure background, and the cause names
                       // the failed load first and what the window shows after it.
                       s.frames = {final_frame(filled(250, 250, {77, 77, 77}))};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "load-failed",
                   "failed to load (glGetError = 0x502: line 3: error); only the background "
                   "shows",
                   {Status::Fail},
                   {"load-failed"}},
        Conclusion{"UnexpectedOutputBeforeTheLines",
                   [] {
                       Script s = right();
                       // The expected lines are all there, but something stands before them.
                       // Output is held to the exact form, so the extra line alone fails a run
                       // whose image is right.
                       s.out = "driver: hello\n" + kLines;
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "unexpected-output",
                   "the program printed something unexpected on standard output",
                   {Status::Fail},
                   {"unexpected-output"}},
        Conclusion{"UnexpectedOutputAfterTheFirstFrame",
                   [] {
                       Script s = right_then(final_frame(right_image(300, 300)));
                       // FakeRun adds this as the second frame is taken, so the first stage has
                       // already passed and the second bears the failure. The two lines are joined
                       // by " / " in the cause.
                       s.out_later = "driver: frame done\nagain\n";
                       return s;
                   },
                   Size{300, 300},
                   Status::Fail,
                   "unexpected-output",
                   "after its first frame: \"driver: frame done / again\"",
                   {Status::Pass, Status::Fail},
                   {"", "unexpected-output"}},
        Conclusion{"WrongExitStatus",
                   [] {
                       Script s = right();
                       // The program takes Escape but ends with 0, where tri-param's Key() calls
                       // exit(1). The image was right, so the failure is put on the stage that had
                       // passed.
                       s.on_escape = Exit{false, 0, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "wrong-exit-status",
                   "the program ended on Escape with exit status 0, not exit status 1",
                   {Status::Fail},
                   {"wrong-exit-status"}},
        Conclusion{"CrashedOnEscape",
                   [] {
                       Script s = right();
                       s.on_escape = Exit{true, 0, SIGSEGV};
                       return s;
                   },
                   std::nullopt,
                   Status::Crash,
                   "crashed",
                   "the program ended on Escape with killed by signal 11",
                   {Status::Crash},
                   {"crashed"}},
        Conclusion{"DidNotEndOnEscape",
                   [] {
                       Script s = right();
                       // Without an exit the program stays alive after Escape, and the judge has
                       // to end it. The test's general checks then find an exit recorded from that
                       // kill, while the cause still tells of the Escape.
                       s.on_escape = std::nullopt;
                       return s;
                   },
                   std::nullopt,
                   Status::Timeout,
                   "hung",
                   "the program did not end on Escape within 1 s",
                   {Status::Timeout},
                   {"hung"}},
        Conclusion{"EndedBeforeEscape",
                   [] {
                       Script s = right();
                       s.ends_after = 1;
                       // The status is the one Escape would give, but it came before Escape was
                       // pressed. The order of events decides, not the number.
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "early-exit",
                   "exited after a right frame with exit status 1",
                   {Status::Fail},
                   {"early-exit"}},
        Conclusion{"XServerLost",
                   [] {
                       Script s = right();
                       s.throws_at_frame = [] { throw trix::XLost("the X server :9 went away"); };
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "x-server-lost",
                   "the X server :9 went away",
                   {Status::Error},
                   {"x-server-lost"}},
        // Its clients go with it, Xlib's with exit status 1: that end is no
        // program's taking Escape, and a crash then no renderer's.
        Conclusion{"XServerGoneAsItEnded",
                   [] {
                       Script s = right();
                       // The program ends on Escape with the status it should, but the server is
                       // gone by then. The end proves nothing, so the run is an error, while the
                       // first stage keeps the pass it earned before.
                       s.server_goes = true;
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "x-server-lost",
                   "whether it ended on Escape cannot be known",
                   {Status::Pass},
                   {""}},
        Conclusion{"CrashedAsTheXServerWent",
                   [] {
                       Script s = right();
                       s.server_goes = true;
                       s.on_escape = Exit{true, 0, SIGSEGV};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "x-server-lost",
                   "whether it ended on Escape cannot be known",
                   {Status::Pass},
                   {""}},
        Conclusion{"XServerGoneBeforeTheWindow",
                   [] {
                       Script s;
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       // Status 1 before a window would be an early exit if the server still
                       // answered. Asking the server first is what keeps its loss from being
                       // counted against the program.
                       s.server_goes = true;
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "x-server-lost",
                   "the X server went away, and the program ended before its window was shown",
                   {},
                   {}},
        Conclusion{"CrashedAfterAFrameAsTheXServerWent",
                   [] {
                       Script s = right();
                       s.ends_after = 1;
                       s.ends_with = Exit{true, 0, SIGSEGV};
                       // Unlike the two rows where the server went as Escape was pressed, the
                       // program ended before the stage was over, so the stage itself is an error
                       // too.
                       s.server_goes = true;
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "x-server-lost",
                   "the X server went away, and the program ended after a right frame",
                   {Status::Error},
                   {"x-server-lost"}},
        Conclusion{"WrongFrameStandsThoughTheXServerWent",
                   [] {
                       Script s;
                       s.frames = {final_frame(missed_change(250, 250))};
                       // The frame was captured and found wrong while the server still answered.
                       // Its later loss casts doubt on how the program ended, not on the image, so
                       // the failure stays.
                       s.server_goes = true;
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "param-change-missed",
                   "did not apply the parameter change",
                   {Status::Fail},
                   {"param-change-missed"}},
        Conclusion{"XServerUnresponsive",
                   [] {
                       Script s = right();
                       s.throws_at_frame = [] { throw trix::XLost("connection shut down"); };
                       // With this set, its text and its own cause id replace those of the
                       // exception. The broken connection is then only a result of giving up on a
                       // server that did not answer.
                       s.stopped_answering = "the X server :9 stopped answering";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "x-server-unresponsive",
                   "the X server :9 stopped answering",
                   {Status::Error},
                   {"x-server-unresponsive"}},
        Conclusion{"WindowUnattributable",
                   [] {
                       Script s;
                       // RunError brings its cause id along, so it reaches the result unchanged,
                       // where a plain exception ends as "check-failed". It is thrown while the
                       // window is looked for, hence no stage.
                       s.throws_at_window = [] {
                           throw trix::RunError("window-unattributable", "no process named");
                       };
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "window-unattributable",
                   "no process named",
                   {},
                   {}},
        Conclusion{"FrameUnseen",
                   [] {
                       trix::Frame f;
                       // The frame is reported as unseen with a reason and carries no image. This
                       // is the judge's own failure to observe, so it is an error and not a
                       // timeout or a failed frame.
                       f.unseen = true;
                       f.unseen_why = "the window was shown before the marker was in place";
                       Script s;
                       s.frames = {f};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "frame-unseen",
                   "the program's own first frame could not be seen: the window was shown "
                   "before the marker was in place",
                   {Status::Error},
                   {"frame-unseen"}},
        Conclusion{"FirstWholeFrameWrong",
                   [] {
                       // Right once idle, but drawn wrong first: a person saw that.
                       auto f = final_frame(right_image(250, 250));
                       // The final image is right, and the run fails on the first whole frame. A
                       // renderer that gets it right only at the second try must not pass.
                       f.first = missed_change(250, 250);
                       Script s;
                       s.frames = {f};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "param-change-missed",
                   "did not apply the parameter change",
                   {Status::Fail},
                   {"param-change-missed"}},
        Conclusion{"WrongWindowSize",
                   [] {
                       Script s = right();
                       // maps_windows stays true, which means no window manager runs, so the size
                       // can only be the program's own doing. The row "SizedByAWindowManager" has
                       // the same size with that flag off and passes.
                       s.opened = {300, 300};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "wrong-window-size",
                   "the program's window opened at 300x300, not 250x250, and no window manager "
                   "changed it",
                   {Status::Fail},
                   {"wrong-window-size"}},
        Conclusion{"MissingExtensionOnceShown",
                   [] {
                       // Gone with its window as soon as it was found: no size is known.
                       Script s;
                       // The unknown size is not 250x250 either, but it must not be taken for a
                       // wrongly sized window. The message about the extension is looked at first
                       // and gives the skip, here within a stage because the window was found.
                       s.opened = {0, 0};
                       s.out = trix::kMissingExtension;
                       s.frames = {unfinished()};
                       s.ends_after = 1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Skip,
                   "missing-extension",
                   "lacks GL_ARB_fragment_program",
                   {Status::Skip},
                   {"missing-extension"}},
        Conclusion{"SizedByAWindowManager",
                   [] {
                       Script s;
                       s.opened = {300, 300};
                       s.maps_windows = false;
                       s.frames = {final_frame(right_image(300, 300))};
                       return s;
                   },
                   std::nullopt,
                   Status::Pass,
                   "",
                   "",
                   {Status::Pass},
                   {""}},
        Conclusion{"SyntheticEscapeIgnored",
                   [] {
                       Script s = right();
                       // The key event may have been ignored because it was synthetic, so no
                       // answer to it is an error of the means. With a real key the same silence
                       // is the timeout of "DidNotEndOnEscape".
                       s.real_escape = false;
                       s.on_escape = std::nullopt;
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "escape-not-taken",
                   "can only send a synthetic key event, which a program may ignore",
                   {Status::Error},
                   {"escape-not-taken"}},
        // A launcher that does not pass the status on (`| cat`): the
        // program is not blamed for the launcher's 0, nor passed on it.
        Conclusion{"LaunchersStatusOnly",
                   [] {
                       Script s = right();
                       s.on_escape = Exit{false, 0, 0};
                       s.exit_unseen = "process 42 could not be traced (ptrace: Operation not "
                                       "permitted)";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "exit-status-unseen",
                   "its launcher ended with exit status 0, which need not be the program's",
                   {Status::Error},
                   {"exit-status-unseen"}},
        // Where the launcher passes it on, its 1 is the program's.
        Conclusion{"LaunchersStatusPassedOn",
                   [] {
                       Script s = right();
                       s.exit_unseen = "process 42 could not be traced";
                       return s;
                   },
                   std::nullopt,
                   Status::Pass,
                   "",
                   "",
                   {Status::Pass},
                   {""}},
        // The program's environment, not the program: its own words say so,
        // or what the run saw.
        Conclusion{"DisplayRefused",
                   [] {
                       Script s;
                       // Two lines of the program's output make up the cause: the server's refusal
                       // comes first as the reason, then GLUT's line in brackets. The empty line
                       // between them is dropped.
                       s.err = "Authorization required, but no authorization protocol "
                               "specified\n\nfreeglut (tri-param): failed to open display "
                               "':9'\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "display-refused",
                   "\"Authorization required, but no authorization protocol specified\" "
                   "(\"freeglut (tri-param): failed to open display ':9'\"): a launcher may "
                   "have dropped XAUTHORITY",
                   {},
                   {}},
        Conclusion{"WrongCookie",
                   [] {
                       Script s;
                       s.err = "Invalid MIT-MAGIC-COOKIE-1 key\nfreeglut (tri-param): failed to "
                               "open display ':9'\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "display-refused",
                   "\"Invalid MIT-MAGIC-COOKIE-1 key\"",
                   {},
                   {}},
        // Refused for no reason given: the program's own failure, as before.
        Conclusion{"OwnDisplayNotOpened",
                   [] {
                       Script s;
                       // The display named is ":9", the one judged() sets for the run, and no
                       // reason for the refusal is given. Nothing points to the environment, so
                       // the program is held to have exited early.
                       s.err = "freeglut (tri-param): failed to open display ':9'\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "early-exit",
                   "exited before its window was shown with exit status 1",
                   {},
                   {}},
        Conclusion{"GivenAnotherDisplay",
                   [] {
                       Script s;
                       // ":55" is not the run's ":9". That difference alone turns the early exit
                       // of the row before into an error: the program was sent to another display.
                       s.err = "freeglut (tri-param): failed to open display ':55'\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "window-elsewhere",
                   "opened no window on :9: it was given the display :55 (GLUT: \"failed to "
                   "open display ':55'\")",
                   {},
                   {}},
        Conclusion{"GivenNoDisplay",
                   [] {
                       Script s;
                       // An empty name between the quotes means the program had no DISPLAY to go
                       // by, which the cause says in so many words and not as a display with no
                       // name.
                       s.err = "freeglut (tri-param): failed to open display ''\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "window-elsewhere",
                   "it was given no display (DISPLAY empty)",
                   {},
                   {}},
        Conclusion{"NoContext",
                   [] {
                       Script s;
                       // GLUT's line alone would not be enough. The X error shows that the server
                       // refused the request, and the cause is put together from the GLUT line,
                       // the error BadValue and the request's name X_GLXCreateNewContext.
                       s.err = "freeglut (tri-param): Unable to create OpenGL 1.0 context "
                               "(flags 0, profile 0)\nX Error of failed request:  BadValue "
                               "(integer parameter out of range for operation)\n  Major opcode "
                               "of failed request:  150 (GLX)\n  Minor opcode of failed "
                               "request:  24 (X_GLXCreateNewContext)\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "no-context",
                   "GLX gave the program no OpenGL context: \"freeglut (tri-param): Unable to "
                   "create OpenGL 1.0 context (flags 0, profile 0)\" (X Error: BadValue "
                   "(integer parameter out of range for operation) on X_GLXCreateNewContext)",
                   {},
                   {}},
        // A driver that could not be loaded is the renderer's being
        // unavailable (concluded with the run's environment), not GLX's.
        Conclusion{"NoContextForWantOfTheDriver",
                   [] {
                       Script s;
                       s.err = "libGL error: failed to load driver: swrast\nfreeglut "
                               "(tri-param): Unable to create OpenGL 1.0 context (flags 0, "
                               "profile 0)\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "early-exit",
                   "exited before its window was shown",
                   {},
                   {}},
        // GLUT's words alone: the client's driver failed to make it.
        Conclusion{"NoContextTheServerDidNotRefuse",
                   [] {
                       Script s;
                       s.err = "freeglut (tri-param): Unable to create OpenGL 1.0 context "
                               "(flags 0, profile 0)\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{false, 1, 0};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "early-exit",
                   "exited before its window was shown",
                   {},
                   {}},
        // Words of the kind, but a crash is the crash.
        Conclusion{"CrashedWithoutAContext",
                   [] {
                       Script s;
                       s.err = "freeglut (tri-param): Unable to create OpenGL 1.0 context\n"
                               "  Minor opcode of failed request:  24 (X_GLXCreateNewContext)\n";
                       s.ends_after = -1;
                       s.ends_with = Exit{true, 0, SIGSEGV};
                       return s;
                   },
                   std::nullopt,
                   Status::Crash,
                   "crashed",
                   "crashed before its window was shown",
                   {},
                   {}},
        Conclusion{"WindowElsewhere",
                   [] {
                       Script s;
                       s.window = false;
                       // The default output is kept here: the three lines are printed by Init(),
                       // which runs after the window is created. That is how the cause can say the
                       // program had made its window and a context although none was found.
                       s.elsewhere = "process 7 runs with DISPLAY=:99, not :9";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "window-elsewhere",
                   "it had made its window and an OpenGL context, but no window of its came to "
                   "the display the judge watches: process 7 runs with DISPLAY=:99, not :9",
                   {},
                   {}},
        Conclusion{"HungAtALimit",
                   [] {
                       Script s;
                       s.frames = {unfinished(filled(250, 250, trix::kMarker))};
                       // The frame is the same as in "Hung"; only the limit is added. It turns the
                       // timeout into an error, since a program that could not start its threads
                       // says nothing about the renderer.
                       s.limit = "process 7 runs as user 65534, whose threads and processes (2) "
                                 "are at its limit of 2 (ulimit -u)";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "resource-limit",
                   "did not finish a frame within 1 s, stopped by a resource limit: process 7 "
                   "runs as user 65534",
                   {Status::Error},
                   {"resource-limit"}},
        Conclusion{"NoWindowAtALimit",
                   [] {
                       Script s;
                       s.window = false;
                       s.limit = "at its limit of 2 (ulimit -u)";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "resource-limit",
                   "showed no window titled \"First Tri\" within 1 s, stopped by a resource "
                   "limit: at its limit of 2 (ulimit -u)",
                   {},
                   {}},
        // Ended on Escape, then started again: judged once, not waited out.
        Conclusion{"Restarted",
                   [] {
                       Script s = right();
                       // The program is still running after Escape, which would be a hang. That a
                       // launcher started it anew explains why, and the cause carries the run's
                       // own account of the processes.
                       s.on_escape = std::nullopt;
                       s.restarted = "the window's own process 7 ended with exit status 1, and "
                                     "its launcher then started the program again, as process 8";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "program-restarted",
                   "the program was started again after it ended on Escape: the window's own "
                   "process 7 ended with exit status 1",
                   {Status::Error},
                   {"program-restarted"}},
        Conclusion{"RestartedOnASyntheticEscape",
                   [] {
                       Script s = right();
                       s.on_escape = std::nullopt;
                       // Two explanations apply, a synthetic key that may be ignored and a
                       // restart. The restart wins, because it shows that the program did end.
                       s.real_escape = false;
                       s.restarted = "as process 8";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "program-restarted",
                   "as process 8",
                   {Status::Error},
                   {"program-restarted"}},
        Conclusion{"CheckFailed",
                   [] {
                       Script s = right();
                       // An exception the judge does not know by type. Its text becomes the cause
                       // under the general id, and the run ends as an error and not by the
                       // exception leaving judge_run().
                       s.throws_at_frame = [] { throw std::runtime_error("no TrueColor visual"); };
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "check-failed",
                   "no TrueColor visual",
                   {Status::Error},
                   {"check-failed"}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Under a window manager: its sizes, and its resizes after a frame ------

// The image a window of w x h shows when the program drew a frame of the
// size before (sw x sh) into its top left: the rest still shows the marker.
Image drawn_to(int w, int h, int sw, int sh, const Image &frame)
{
    // Starts from the marker, so whatever the copy does not reach counts as never drawn. The loop
    // takes the smaller of window and frame, so a frame larger than the window is cut off. A
    // 256x256 frame in a 1276x985 window leaves 1256860 - 65536 = 1191324 marker pixels, the
    // number one row below expects.
    Image img = filled(w, h, trix::kMarker);
    for (int y = 0; y < std::min(h, sh); ++y) {
        for (int x = 0; x < std::min(w, sw); ++x) {
            img.set(x, y, frame.at(x, y));
        }
    }
    return img;
}

// The scene at 250x250 in the lower left of a larger window, the rest
// cleared: a viewport left at the size before.
Image old_viewport(int w, int h)
{
    const auto bg = trix::expected_colour(trix::Region::Background);
    auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
    Image img = filled(w, h, {q(bg.r), q(bg.g), q(bg.b)});
    const Image small = right_image(250, 250);
    for (int y = 0; y < 250; ++y) {
        for (int x = 0; x < 250; ++x) {
            // OpenGL's viewport starts at the lower left while row 0 of the image is the top, so
            // the scene is moved down by h - 250: in a window 300 high its first row lands in row
            // 50. The window must be at least 250 on each side, or the copy would write outside
            // the image.
            img.set(x, h - 250 + y, small.at(x, y));
        }
    }
    return img;
}

// A first frame of the given size, where the window manager gave it.
Script given_by_wm(Size given, trix::Frame f)
{
    // maps_windows off means that a window manager runs, and the name is what the causes quote.
    // The size in opened and the size of the frame's image should agree, since they describe one
    // window.
    Script s;
    s.opened = given;
    s.maps_windows = false;
    s.wm = "i3";
    s.frames = {std::move(f)};
    return s;
}

// Adds the earlier whole picture to a frame that has since been drawn over. The marker count
// belongs to that first image and is kept apart from marked, which counts the final one. first may
// have another size than the final image, which then means a resize in between.
trix::Frame with_first(trix::Frame f, const Image &first)
{
    f.first = first;
    f.first_marked = count(first, trix::kMarker);
    return f;
}

// Only the new size is set; the hold is not marked as changed or ended. The judge has to treat
// this as a reason to judge another frame, which the script must supply.
trix::Hold resized_to(Size s)
{
    trix::Hold h;
    h.resized = s;
    return h;
}

// The same test on runs where the size of the window is not the program's choice. The rows part
// three kinds of outcome: right or wrong at the size given, which is the renderer's; drawn to the
// size before, which is an error put down to the resize; and a size that was asked for and
// refused.
INSTANTIATE_TEST_SUITE_P(
    WindowManager, CheckJudgement,
    ::testing::Values(
        // Tiling, full screen: the first frame is judged at the size given.
        Conclusion{"GivenSizeRight",
                   [] {
                       return given_by_wm({1276, 985}, final_frame(right_image(1276, 985)));
                   },
                   std::nullopt,
                   Status::Pass,
                   "",
                   "",
                   {Status::Pass},
                   {""}},
        // Drawn to the size the window was made at, then drawn again right:
        // what a person saw first was the first frame.
        Conclusion{"FirstDrawnToTheOldSize",
                   [] {
                       return given_by_wm(
                           {1276, 985},
                           with_first(final_frame(right_image(1276, 985)),
                                      drawn_to(1276, 985, 256, 256, right_image(1276, 985))));
                   },
                   std::nullopt,
                   Status::Error,
                   "wm-resized",
                   "i3 resized the window to 1276x985 before the first frame, and the program's "
                   "first frame was drawn to another size: 1191324 pixels were never drawn",
                   {Status::Error},
                   {"wm-resized"}},
        // ... and never drawn again.
        Conclusion{"OnlyFrameDrawnToTheOldSize",
                   [] {
                       // No separate first image: the one final frame covers 250x250 of a 400x300
                       // window. Without the resize, marker pixels in a final frame would be the
                       // program's failure.
                       return given_by_wm({400, 300}, final_frame(drawn_to(400, 300, 250, 250,
                                                                           right_image(400, 300))));
                   },
                   std::nullopt,
                   Status::Error,
                   "wm-resized",
                   "i3 resized the window to 400x300 before the first frame",
                   {Status::Error},
                   {"wm-resized"}},
        Conclusion{"FirstWithTheOldViewport",
                   [] {
                       // No marker is left, as the whole window was cleared, so the count of
                       // undrawn pixels gives nothing away. The resize is recognised from the
                       // scene sitting where a 250x250 viewport would put it.
                       return given_by_wm({400, 300}, final_frame(old_viewport(400, 300)));
                   },
                   std::nullopt,
                   Status::Error,
                   "wm-resized",
                   "was drawn to another size: the triangles are misplaced or mis-scaled in the "
                   "400x300 window",
                   {Status::Error},
                   {"wm-resized"}},
        // Wrong at the size it was drawn to: the renderer's.
        // A window manager started as the window was shown, before its
        // first frame: its size, not the program's.
        Conclusion{"ResizedBeforeTheFirstFrameByOneStartedLate",
                   [] {
                       Script s;
                       // The window was found at 250x250 with no window manager running, yet the
                       // image is 400x300. The size of the image against the size found is the
                       // only sign here that the window was resized before its first frame.
                       s.frames = {
                           final_frame(drawn_to(400, 300, 250, 250, right_image(400, 300)))};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "wm-resized",
                   "the window manager resized the window to 400x300 before the first frame",
                   {Status::Error},
                   {"wm-resized"}},
        Conclusion{"WrongAtTheGivenSize",
                   [] {
                       // The scene fills the window as it should for the size given; only the
                       // colour is wrong. The window manager's presence must not excuse that.
                       return given_by_wm({1276, 985}, final_frame(missed_change(1276, 985)));
                   },
                   std::nullopt,
                   Status::Fail,
                   "param-change-missed",
                   "",
                   {Status::Fail},
                   {"param-change-missed"}},
        // With no resize, part of a frame drawn over is no frame a person saw.
        Conclusion{"PartOfAFrameDrawnOver",
                   [] {
                       Script s;
                       // The first picture covers only rows 0 to 99 and the size did not change,
                       // so there is no resize to blame. A partly covered window is not a whole
                       // frame, and nothing can be concluded from it.
                       s.frames = {with_first(final_frame(right_image(250, 250)),
                                              drawn_to(250, 250, 250, 100, right_image(250, 250)))};
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "frame-unseen",
                   "the program drew over its first frame before that frame covered the window",
                   {Status::Error},
                   {"frame-unseen"}},
        // The size asked is the size judged.
        Conclusion{"SizeRefused",
                   [] {
                       Script s = right();
                       s.maps_windows = false;
                       s.wm = "i3";
                       // Only the one right frame is in the script. The refusal is concluded from
                       // the size that resize() gives back, before another frame would be judged.
                       s.given = Size{1276, 985};
                       return s;
                   },
                   Size{400, 200},
                   Status::Error,
                   "size-refused",
                   "i3 did not allow 400x200: it gave the window 1276x985",
                   {Status::Pass, Status::Error},
                   {"", "size-refused"}},
        Conclusion{"SizeRefusedByANamelessOne",
                   [] {
                       Script s = right();
                       s.maps_windows = false;
                       s.given = Size{320, 240};
                       return s;
                   },
                   Size{300, 200},
                   Status::Error,
                   "size-refused",
                   "the window manager did not allow 300x200: it gave the window 320x240",
                   {Status::Pass, Status::Error},
                   {"", "size-refused"}},
        // A resize after a right frame is a stage of its own, never a change.
        Conclusion{"ResizedAfterARightFrame",
                   [] {
                       Script s = right_then(final_frame(right_image(1276, 985)));
                       // The hold after the first frame reports the new size, and the second frame
                       // is then judged at it. No size was asked for, so both passing stages come
                       // from the window manager's resize alone.
                       s.holds = {resized_to({1276, 985})};
                       return s;
                   },
                   std::nullopt,
                   Status::Pass,
                   "",
                   "",
                   {Status::Pass, Status::Pass},
                   {"", ""}},
        Conclusion{"WrongAfterAResize",
                   [] {
                       Script s = right_then(final_frame(missed_change(1276, 985)));
                       s.holds = {resized_to({1276, 985})};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "param-change-missed",
                   "",
                   {Status::Pass, Status::Fail},
                   {"", "param-change-missed"}},
        // Then the size asked for, judged after the window manager's.
        Conclusion{"ResizedThenAsked",
                   [] {
                       Script s = right_then(final_frame(right_image(1276, 985)));
                       s.frames.push_back(final_frame(right_image(400, 200)));
                       // One hold for the window manager's resize; later holds fall back on seeing
                       // no change. Frames are used in order: the first at 250x250, the next after
                       // the hold, the last after the size that was asked for.
                       s.holds = {resized_to({1276, 985})};
                       return s;
                   },
                   Size{400, 200},
                   Status::Pass,
                   "",
                   "",
                   {Status::Pass, Status::Pass, Status::Pass},
                   {"", "", ""}},
        // A window manager that resized the window before the program went
        // idle: each frame at the size it was drawn to.
        Conclusion{"ResizedDuringTheFirstFrame",
                   [] {
                       Script s;
                       // The two images in one frame have different sizes, and each gets its own
                       // stage: the first whole picture at 250x250, then the final one at
                       // 1276x985.
                       s.frames = {
                           with_first(final_frame(right_image(1276, 985)), right_image(250, 250))};
                       return s;
                   },
                   std::nullopt,
                   Status::Pass,
                   "",
                   "",
                   {Status::Pass, Status::Pass},
                   {"", ""}},
        Conclusion{"WrongBeforeAResizeDuringIt",
                   [] {
                       Script s;
                       // The wrong picture came before the resize and the final one is right. The
                       // first stage fails at its own size, and the second is not reached.
                       s.frames = {with_first(final_frame(right_image(1276, 985)),
                                              missed_change(250, 250))};
                       return s;
                   },
                   std::nullopt,
                   Status::Fail,
                   "param-change-missed",
                   "",
                   {Status::Fail},
                   {"param-change-missed"}},
        Conclusion{"ResizedOnAndOn",
                   [] {
                       Script s = right();
                       // A resize follows each frame, so without a limit the judge would go on as
                       // long as the script does. Frames of 250 and then 300 to 306 wide make the
                       // eight that are judged, and the next resize ends the run with a ninth
                       // stage as an error. The script holds more than is used, so it is the limit
                       // that stops it.
                       for (int i = 0; i < 9; ++i) {
                           s.frames.push_back(final_frame(right_image(300 + i, 250)));
                           s.holds.push_back(resized_to({300 + i, 250}));
                       }
                       s.wm = "i3";
                       return s;
                   },
                   std::nullopt,
                   Status::Error,
                   "wm-resized",
                   "i3 went on resizing the window: 8 frames at the sizes it gave were judged",
                   {Status::Pass, Status::Pass, Status::Pass, Status::Pass, Status::Pass,
                    Status::Pass, Status::Pass, Status::Pass, Status::Error},
                   {"", "", "", "", "", "", "", "", "wm-resized"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A window left at the size the program asked is no window manager's doing.
TEST(CheckJudgementSteps, TheProgramsOwnSizeIsNotTheWindowManagers)
{
    Script s =
        given_by_wm({120, 120}, final_frame(drawn_to(120, 120, 60, 60, right_image(120, 120))));
    // The window has the size the program made it at, so the window manager only left it alone.
    // The frame covers 60x60 of 120x120, and that is now the program's failure instead of
    // "wm-resized", with no note about a size given.
    s.made_at = Size{120, 120};
    auto r = judged(s);
    EXPECT_EQ(r.stages[0].note, "");
    EXPECT_EQ(r.status, Status::Fail) << r.cause;
    EXPECT_NE(r.cause.find("pixels were never drawn"), std::string::npos) << r.cause;
}

TEST(CheckJudgementSteps, TheStagesSayWhatTheWindowManagerGave)
{
    Script s = given_by_wm({1276, 985}, final_frame(right_image(1276, 985)));
    s.frames.push_back(final_frame(right_image(1276, 500)));
    s.frames.push_back(final_frame(right_image(400, 200)));
    // Resized again before the frame: named after the size judged.
    s.holds = {resized_to({1276, 400})};
    auto r = judged(s, Size{400, 200});
    ASSERT_EQ(r.stages.size(), 3u);
    EXPECT_EQ(r.stages[0].name, "first frame");
    EXPECT_EQ(r.stages[0].note,
              "i3 gave the window 1276x985, not 250x250: the first frame is judged at that size");
    EXPECT_EQ(r.stages[1].name, "resized by the window manager to 1276x500");
    EXPECT_EQ(r.stages[2].name, "resized to 400x200");
    EXPECT_EQ(r.status, Status::Pass) << r.cause;
}

TEST(CheckJudgementSteps, AWrongProgramIsEndedAndAskedOnce)
{
    FakeRun *run = nullptr;
    Script s;
    s.frames = {final_frame(missed_change(250, 250))};
    // The program neither draws right nor leaves on Escape. Both would make a conclusion, and the
    // wrong frame, being first, must stay the only one while the program is still asked to end and
    // then killed.
    s.on_escape = std::nullopt; // it ignores Escape
    auto r = judged(s, Size{300, 300}, &run);
    EXPECT_TRUE(run->escaped());
    EXPECT_TRUE(run->killed());
    // Already wrong: the end it was given is no new verdict.
    EXPECT_EQ(r.cause_id, "param-change-missed");
    EXPECT_EQ(r.stages.size(), 1u) << "no resize after a wrong first frame";
}

TEST(CheckJudgementSteps, ARedrawIsJudgedAndSaidSo)
{
    Script s = right();
    // The image is as right as any other; the flag says only that the judge had to ask for the
    // drawing. It does not change the status, but must be told in the stage's note.
    s.frames.front().redraw = true;
    auto r = judged(s);
    EXPECT_EQ(r.status, Status::Pass) << r.cause;
    EXPECT_TRUE(r.stages[0].redraw);
    EXPECT_NE(r.stages[0].note.find("judged a redraw the judge asked for"), std::string::npos);
}

TEST(CheckJudgementSteps, TheFirstWholeFrameIsShownWhenWrong)
{
    auto f = final_frame(right_image(250, 250));
    f.first = missed_change(250, 250);
    Script s;
    s.frames = {f};
    auto r = judged(s);
    ASSERT_TRUE(r.stages[0].image);
    // The stage must carry the picture that was judged wrong. Showing the final image would put a
    // right picture beside a failure.
    EXPECT_EQ(*r.stages[0].image, *f.first);
    EXPECT_NE(r.stages[0].note.find("first whole frame"), std::string::npos);
}

TEST(CheckJudgementSteps, OutputIsKept)
{
    Script s = right();
    s.err = "warning: something\n";
    auto r = judged(s);
    EXPECT_EQ(r.out, kLines);
    EXPECT_EQ(r.out_bytes, kLines.size());
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(r.diag.renderer, "fake");
    EXPECT_TRUE(r.diag.complete);
    // Exit status 1 is what the script's default gives on Escape, so it shows that the program
    // left by itself and was not killed.
    EXPECT_EQ(r.exit->code, 1);
    ASSERT_TRUE(r.stages[0].image);
    EXPECT_TRUE(r.stages[0].verdict->right);
}

// ---- What the program loaded.

// A file of `bytes` in the suite's artifacts; its path.
std::string artifact(const std::string &name, const std::string &bytes)
{
    const std::string path = std::string(TRI_ARTIFACT_DIR) + "/" + name;
    // The stream is a temporary and is closed at the end of this statement, so the bytes are in
    // the file before the path is handed out. Writing a std::string keeps zero bytes, which the
    // callers need. A file of the same name is overwritten, so each test should use names of its
    // own.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// As /proc/PID/maps has them: each file mapped more than once, among
// anonymous mappings and libraries of other kinds.
std::string maps_of(const std::vector<std::string> &files)
{
    std::string maps = "55d0f624d000-55d0f624e000 r--p 00000000 fe:00 5326596    /opt/tri-param\n"
                       "55d0f7a1c000-55d0f7b5e000 rw-p 00000000 00:00 0          [heap]\n"
                       "7f2a1c000000-7f2a1c021000 rw-p 00000000 00:00 0 \n";
    for (const auto &f : files) {
        // Two mappings with different permissions for each file, as a loader makes them. A reader
        // that did not drop repeats would list each library twice.
        for (const char *perms : {"r--p 00000000", "r-xp 00022000"}) {
            maps +=
                "7f2a2c000000-7f2a2c022000 " + std::string(perms) + " fe:00 4321     " + f + "\n";
        }
    }
    return maps + "7ffd4b5e0000-7ffd4b601000 rw-p 00000000 00:00 0  [stack]\n";
}

TEST(LoadedDriver, TheOpenGLLibrariesAndTheDriverAreToldFromTheRest)
{
    // The input is in no order, one directory has a space in its name and one file has been
    // deleted. A path must therefore be read to the end of its line and not to the next space, and
    // the results come back sorted.
    const auto l = trix::loaded_gl(maps_of({
        "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0.0.0",
        "/usr/lib/x86_64-linux-gnu/libGL.so.1.7.0",
        "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
        "/usr/lib/x86_64-linux-gnu/libGLdispatch.so.0.0.0",
        "/home/dev/my build/lib/libgallium-24.2.8.so",
        "/home/dev/my build/lib/libEGL_mesa.so.0 (deleted)",
        "/usr/lib/x86_64-linux-gnu/libOpenGL.so.0.0.0",
        // Not the implementation: the utility library, GLUT, LLVM, X.
        "/usr/lib/x86_64-linux-gnu/libGLU.so.1.3.1",
        "/usr/lib/x86_64-linux-gnu/libglut.so.3.12.0",
        "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1",
        "/usr/lib/x86_64-linux-gnu/libX11.so.6.4.0",
        "/usr/lib/x86_64-linux-gnu/libGLESv2.so.2",
        "/usr/share/dri/readme_dri.txt",
    }));
    EXPECT_EQ(l.driver, (std::vector<std::string>{"/home/dev/my build/lib/libgallium-24.2.8.so",
                                                  "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}));
    // Byte order puts capitals before small letters, so libGLX_mesa comes before libGLdispatch.
    // libGLESv2 counts as an OpenGL library although it stands among the others in the input, and
    // libGLU, which differs by a letter, does not.
    EXPECT_EQ(l.opengl, (std::vector<std::string>{
                            "/home/dev/my build/lib/libEGL_mesa.so.0 (deleted)",
                            "/usr/lib/x86_64-linux-gnu/libGL.so.1.7.0",
                            "/usr/lib/x86_64-linux-gnu/libGLESv2.so.2",
                            "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0.0.0",
                            "/usr/lib/x86_64-linux-gnu/libGLdispatch.so.0.0.0",
                            "/usr/lib/x86_64-linux-gnu/libOpenGL.so.0.0.0",
                        }));
    // Libraries are grouped by directory, so each directory is named once after its files: spaces
    // between files, a semicolon between directories.
    EXPECT_EQ(trix::opengl_text(l),
              "libEGL_mesa.so.0 (deleted) in /home/dev/my build/lib; libGL.so.1.7.0 "
              "libGLESv2.so.2 libGLX_mesa.so.0.0.0 libGLdispatch.so.0.0.0 libOpenGL.so.0.0.0 in "
              "/usr/lib/x86_64-linux-gnu");
    const auto none = trix::loaded_gl(maps_of({"/usr/lib/x86_64-linux-gnu/libc.so.6"}));
    EXPECT_TRUE(none.opengl.empty());
    EXPECT_TRUE(none.driver.empty());
    EXPECT_EQ(trix::driver_text(none), "none among its mappings");
}

// The version is the one the driver's GL_VERSION ends with, a string of its
// own in the file, not another string that begins alike.
TEST(LoadedDriver, TheVersionIsTheOneGLVersionEndsWith)
{
    // Built with a length, because a "\0" literal would be read as an empty string. It separates
    // the strings in the files below as a compiled library's data does.
    const std::string z(1, '\0');
    struct Row {
        const char *name;
        std::string bytes;
        const char *version;
    };
    // The version must come from the whole string "%s%u.%u%s Mesa ...", the format behind
    // GL_VERSION. In the first row "Mesa version 9.9" and the implementation error message begin
    // alike and must be passed over; the third row has only such strings and gives no version. The
    // \x7f stands in a literal of its own, as the E of ELF would otherwise be read as a further
    // hex digit.
    for (const auto &row : std::vector<Row>{
             {"released_dri.so",
              "\x7f"
              "ELF" +
                  z + "Mesa 22.3.6 implementation error: %s" + z + "Mesa version 9.9" + z +
                  "%s%u.%u%s Mesa 22.3.6" + z,
              "22.3.6"},
             {"devel_dri.so", z + "%s%u.%u%s Mesa 24.1.0-devel (git-1a2b3c4d5e)" + z + "x",
              "24.1.0-devel (git-1a2b3c4d5e)"},
             {"none_dri.so", z + "Mesa debug output" + z + "Mesa 22." + z + "Mesa 1.2", ""},
             {"empty_dri.so", "", ""},
         }) {
        SCOPED_TRACE(row.name);
        const std::string path = artifact(row.name, row.bytes);
        EXPECT_EQ(trix::implementation_version(path), row.version);
        // The same file is read a second time and must give the same answer, so nothing kept from
        // the first reading may change it.
        EXPECT_EQ(trix::implementation_version(path), row.version) << "read again";
    }
    EXPECT_EQ(trix::implementation_version("/nonexistent/swrast_dri.so"), "");
    // Replaced since it was loaded: what is there now is another file.
    const std::string replaced = artifact("replaced_dri.so", z + "%s%u.%u%s Mesa 22.3.6" + z);
    // A file does exist at the path without the suffix and does hold a version. The suffix means
    // the process still maps the deleted one, so the version of the new file must not be reported.
    EXPECT_EQ(trix::implementation_version(replaced + " (deleted)"), "");
}

// Read while the program runs, from the process that owns the window: the
// report, the JSON and JUnit name the files and the version.
TEST(LoadedDriver, IsNamedInEveryOutput)
{
    const std::string z(1, '\0');
    const std::string driver = artifact("named_dri.so", z + "%s%u.%u%s Mesa 23.0.4" + z);
    Script s = right();
    // The driver is a real file written above, as its version is read from disk, while libGL needs
    // only its name in the mappings.
    s.maps = maps_of({driver, "/usr/lib/x86_64-linux-gnu/libGL.so.1.7.0"});
    auto r = judged(s);
    // Stops the test here if nothing was loaded, since the lines below dereference the result.
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(r.loaded->driver, std::vector<std::string>{driver});
    EXPECT_EQ(r.loaded->version, "23.0.4");
    EXPECT_EQ(r.loaded->opengl,
              std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/libGL.so.1.7.0"});

    std::ostringstream text;
    trix::write_text(text, trix::CheckOptions{}, r);
    EXPECT_NE(text.str().find("\ndriver:  " + driver +
                              " (version 23.0.4)\n"
                              "opengl:  libGL.so.1.7.0 in /usr/lib/x86_64-linux-gnu\n"),
              std::string::npos)
        << text.str();

    const auto j = trix::to_json(r);
    EXPECT_EQ(j["loaded"]["driver"][0], driver);
    EXPECT_EQ(j["loaded"]["version"], "23.0.4");
    // Compares what was loaded after a round through JSON, so a file or version lost in either
    // direction shows.
    EXPECT_EQ(trix::run_from_json(j).loaded, r.loaded);

    const auto cases = trix::junit_cases("tri", "", r, trix::Reported{});
    EXPECT_NE(cases.back().out.find("driver: " + driver + " (version 23.0.4)\n"), std::string::npos)
        << cases.back().out;
    // The same run is passed twice and each property is expected once, so equal values from
    // several runs are merged.
    EXPECT_EQ(trix::junit_properties({&r, &r}),
              (trix::JunitProperties{{"driver", driver},
                                     {"driver_version", "23.0.4"},
                                     {"opengl", "/usr/lib/x86_64-linux-gnu/libGL.so.1.7.0"}}));

    // A program that ended before its window: nothing read, and said so.
    Script early;
    // The mappings are in the script, but the program ends before its window and FakeRun::maps()
    // then gives nothing. The result must say that they were not read, which differs from reading
    // them and finding no driver.
    early.maps = s.maps;
    early.ends_after = -1;
    auto gone = judged(early);
    EXPECT_FALSE(gone.loaded);
    EXPECT_TRUE(trix::to_json(gone)["loaded"].is_null());
    std::ostringstream said;
    trix::write_text(said, trix::CheckOptions{}, gone);
    EXPECT_NE(said.str().find("\ndriver:  not known: the program's mappings were not read"),
              std::string::npos)
        << said.str();
}

// Standard error and the refusals to be read from it, in order. Each inner vector must hold
// exactly three strings, as the test builds the same shape from what was parsed.
struct Refusal {
    const char *name;
    std::string err;
    std::vector<std::vector<std::string>> refused; // file, from, reason
    friend void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }
};

class RefusedLibraries : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(RefusedLibraries, AreReadInTheLinkersAndLoadersWords)
{
    const auto &c = GetParam();
    std::vector<std::vector<std::string>> seen;
    for (const auto &l : trix::refused_libraries(c.err)) {
        // Turned into plain strings so that the two sides can be compared and printed as they are.
        // A field added to the parsed type is not covered until it is listed here.
        seen.push_back({l.file, l.from, l.reason});
    }
    EXPECT_EQ(seen, c.refused);
}

// The second string tells who refused: LD_PRELOAD, the system's preload file, the program's own
// libraries, the OpenGL implementation, or nobody known, which is left empty. The reason may
// itself contain colons and is kept whole. Two equal refusals stay two entries, and words that
// merely resemble a refusal give none.
INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedLibraries,
    ::testing::Values(
        Refusal{"PreloadByName",
                kPreloadRefused,
                {{"libtri_fault.so", "LD_PRELOAD", "cannot open shared object file"}}},
        Refusal{"PreloadWrongClass",
                "ERROR: ld.so: object '/opt/32/libx.so' from LD_PRELOAD cannot be preloaded "
                "(wrong ELF class: ELFCLASS32): ignored.\n",
                {{"/opt/32/libx.so", "LD_PRELOAD", "wrong ELF class: ELFCLASS32"}}},
        Refusal{"SystemPreload",
                "ERROR: ld.so: object 'libgone.so' from /etc/ld.so.preload cannot be preloaded "
                "(cannot open shared object file): ignored.\n",
                {{"libgone.so", "/etc/ld.so.preload", "cannot open shared object file"}}},
        Refusal{"NeededLibrary",
                "tri-param: error while loading shared libraries: /tmp/gl/libGL.so.1: file too "
                "short\n",
                {{"/tmp/gl/libGL.so.1", "the program's libraries", "file too short"}}},
        Refusal{"ImplementationsLoader",
                "libGL error: MESA-LOADER: failed to open swrast: /nowhere/swrast_dri.so: cannot "
                "open shared object file: No such file or directory (search paths /nowhere, "
                "suffix _dri)\nlibGL error: failed to load driver: swrast\n",
                {{"/nowhere/swrast_dri.so", "the OpenGL implementation",
                  "cannot open shared object file: No such file or directory"}}},
        Refusal{
            "AnyoneElsesDlopen",
            "warning: libvdpau_x.so: cannot open shared object file: No such file or "
            "directory\n",
            {{"libvdpau_x.so", "", "cannot open shared object file: No such file or directory"}}},
        Refusal{"Two",
                std::string(kPreloadRefused) + "noise\n" + kPreloadRefused,
                {{"libtri_fault.so", "LD_PRELOAD", "cannot open shared object file"},
                 {"libtri_fault.so", "LD_PRELOAD", "cannot open shared object file"}}},
        // A renderer not built here, and words that only look alike.
        Refusal{"NoneRefused",
                "libGL error: glx: failed to create drisw screen\n"
                "libGL error: failed to load driver: swrast\n"
                "the library was preloaded\nERROR: something else\n",
                {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The program's output contract.

struct Lines {
    // Holds the output and each part expected from it. The parts are expected even where complete
    // is false, since the parser may have read some of them before it found the form broken.
    const char *name;
    std::string out;
    bool complete;
    const char *renderer, *gl_error, *program_error;
    friend void PrintTo(const Lines &l, std::ostream *os) { *os << l.name; }
};

class CheckDiagnostics : public ::testing::TestWithParam<Lines>
{
};

TEST_P(CheckDiagnostics, AreReadAsThreeLines)
{
    const auto &l = GetParam();
    auto d = trix::parse_diagnostics(l.out);
    EXPECT_EQ(d.complete, l.complete);
    EXPECT_EQ(d.renderer, l.renderer);
    EXPECT_EQ(d.gl_error, l.gl_error);
    EXPECT_EQ(d.program_error, l.program_error);
}

// complete asks for the three lines in order from the very first byte, a hexadecimal error code
// and a final line feed. A code in decimal still leaves all the parts readable, so they are
// expected with complete false. Where the lines themselves are not found in their form the parts
// are empty, and a value may run over several lines up to the next label.
INSTANTIATE_TEST_SUITE_P(
    Outputs, CheckDiagnostics,
    ::testing::Values(
        Lines{"Right", kLines, true, "fake", "0x0", ""},
        Lines{"MultiLineValues",
              "GL_RENDERER = a\nb\nglGetError = 0x502\nglError(GL_PROGRAM_ERROR_STRING_ARB) = "
              "line 1\nline 2\n",
              true, "a\nb", "0x502", "line 1\nline 2"},
        Lines{"NotHex",
              "GL_RENDERER = a\nglGetError = 1282\nglError(GL_PROGRAM_ERROR_STRING_ARB) = \n",
              false, "a", "1282", ""},
        Lines{"NoLastLineFeed",
              "GL_RENDERER = a\nglGetError = 0x0\nglError(GL_PROGRAM_ERROR_STRING_ARB) = ", false,
              "", "", ""},
        Lines{"SomethingFirst", "hello\n" + kLines, false, "", "", ""},
        Lines{"OutOfOrder",
              "GL_RENDERER = a\nglError(GL_PROGRAM_ERROR_STRING_ARB) = \nglGetError = 0x0\n", false,
              "", "", ""},
        Lines{"Empty", "", false, "", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The JSON of a result.

TEST(ResultJson, ReadsBackAsWritten)
{
    // Both scripts are asked for a second size. The first has no second frame, so that stage meets
    // an unfinished frame without an image; the second has a wrong one. The round trip is thus
    // tried with and without something to judge.
    for (auto script : {right(), right_then(final_frame(missed_change(400, 200)))}) {
        // The two escaped bytes are one accented letter in UTF-8, so the text has to pass through
        // JSON without being altered.
        script.err = "caf\xc3\xa9\n";
        auto r = judged(script, Size{400, 200});
        r.png = "out/capture.png";
        r.server_kind = "weston";
        r.server_dir = "/run/x";
        r.attempt = 2;
        const auto j = trix::to_json(r);
        const auto back = trix::run_from_json(j);
        // Writing the result again compares everything the JSON holds in one step. It cannot
        // notice a field that is never written, so the checks below look at some values directly.
        EXPECT_EQ(trix::to_json(back), j);
        EXPECT_EQ(back.status, r.status);
        EXPECT_EQ(back.first_right_ms(), r.first_right_ms());
        ASSERT_EQ(back.stages.size(), r.stages.size());
        for (size_t i = 0; i < r.stages.size(); ++i) {
            ASSERT_EQ(back.stages[i].verdict.has_value(), r.stages[i].verdict.has_value());
            // A stage without a verdict is right as long as both sides lack one, which has just
            // been asserted; there are no regions to compare then.
            if (!r.stages[i].verdict) {
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                // The colours are compared through their text, the form in which a reader of the
                // result sees them.
                EXPECT_EQ(back.stages[i].verdict->regions[k].most_seen.str(),
                          r.stages[i].verdict->regions[k].most_seen.str())
                    << i << " " << k;
            }
        }
    }
}

// A matrix's case as results.json has it, read back as the merge of shards
// reads it.
TEST(ResultJson, AMatrixCaseReadsBackAsWritten)
{
    trix::CaseResult c;
    c.name = "missed-change";
    c.renderer = "llvmpipe";
    c.size = "300x300";
    c.args = {"-sync"};
    c.env = {"TRI_FAULT=ignore-second-param"};
    // Reported status and the attempts' own statuses differ on purpose: a fail and then a pass is
    // reported as a flake that does not count as a failure. The two must be kept apart when read
    // back.
    c.reported = {Status::Flake, false, "flake: fail, then pass"};
    c.attempts = {Status::Fail, Status::Pass};
    c.seconds = 1.5;
    c.how = "GALLIUM_DRIVER=llvmpipe TRI_FAULT=ignore-second-param -- -sync";
    c.run = judged(right_then(final_frame(missed_change(300, 300))), Size{300, 300});
    c.run.png = "out/cases/missed-change/capture.png";
    c.run.attempt = 2;
    const auto j = trix::to_json(c);
    const auto back = trix::case_from_json(j);
    EXPECT_EQ(trix::to_json(back), j);
    EXPECT_EQ(back.attempts, c.attempts);
    EXPECT_EQ(back.reported.status, c.reported.status);
    EXPECT_EQ(back.reported.fails, c.reported.fails);
    EXPECT_EQ(back.run.status, c.run.status);
    EXPECT_EQ(back.run.png, c.run.png);
    // A case is known by its name when shards are merged, so one without it is refused rather than
    // read with an empty name.
    EXPECT_THROW(trix::case_from_json(trix::ordered_json::object()), std::exception)
        << "a case without a name";
}

// Unless asked for another, the replay is on a renderer other than the
// run's, known from its GL_RENDERER or else from the GALLIUM_DRIVER it was
// given: a right replay on the run's own says only that the fault did not
// come again.
TEST(ReplayRenderer, DefaultsToAnotherThanTheRuns)
{
    const struct {
        std::string run_renderer;
        trix::Env run_env;
        std::string replay_on;
    } cases[] = {
        {"softpipe", {}, "llvmpipe"},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", {}, "softpipe"},
        // What ran, not what was asked for: a renderer that fell back.
        {"llvmpipe (LLVM 15.0.6, 256 bits)", {{"GALLIUM_DRIVER", "softpipe"}}, "softpipe"},
        // A run that printed no GL_RENDERER (it crashed in its first call).
        {"", {{"GALLIUM_DRIVER", "softpipe"}}, "llvmpipe"},
        {"", {{"GALLIUM_DRIVER", "llvmpipe"}}, "softpipe"},
        {"", {}, "softpipe"},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", {}, "softpipe"},
    };
    // The expected answer is one setting of GALLIUM_DRIVER: llvmpipe when the run was on softpipe,
    // and softpipe otherwise, also when nothing is known. The name at the start of GL_RENDERER
    // goes before the environment. The AMD entry mentions LLVM without being llvmpipe, so it too
    // gets softpipe.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.run_renderer);
        EXPECT_EQ(trix::default_replay_env(c.run_renderer, c.run_env),
                  (trix::Env{{"GALLIUM_DRIVER", c.replay_on}}));
    }
}

// Each conclusion names the run's renderer and the replay's.
TEST(ReplayRenderer, EveryConclusionNamesBoth)
{
    // Two replays that differ only in their verdict. The wrong one's cause is what must appear in
    // brackets in the texts below.
    trix::Replay right, wrong;
    right.ran = wrong.ran = true;
    right.renderer = wrong.renderer = "softpipe";
    right.verdict = wrong.verdict = trix::Verdict{};
    right.verdict->right = true;
    wrong.verdict->cause = "1 stray pixel";
    using C = trix::Conclusion;
    const struct {
        C conclusion;
        // A reference to one of the two replays above, so the table must not outlive them.
        const trix::Replay &replay;
        std::string text;
    } cases[] = {
        {C::FollowsDriver, right,
         "the fault follows the driver: the calls replayed on softpipe draw a right frame, where "
         "the run on llvmpipe (LLVM 15.0.6) drew a wrong one"},
        {C::InCalls, wrong,
         "the fault is in the calls: replayed on softpipe they draw a wrong frame too (1 stray "
         "pixel), as the run on llvmpipe (LLVM 15.0.6) did"},
        {C::Agrees, right,
         "the replay agrees: replayed on softpipe, the calls draw a right frame, as the run on "
         "llvmpipe (LLVM 15.0.6) did"},
        {C::ReplayWrong, wrong,
         "the replay on softpipe draws a wrong frame where the run on llvmpipe (LLVM 15.0.6) drew "
         "a right one (1 stray pixel)"},
    };
    for (const auto &c : cases) {
        // The run's renderer is given in full, version included, while the replay names its own,
        // so both must turn up in the sentence unchanged.
        EXPECT_EQ(trix::conclusion_text(c.conclusion, c.replay, "llvmpipe (LLVM 15.0.6)"), c.text);
    }
    // Replayed where it ran, it says so, and how to replay elsewhere.
    EXPECT_EQ(trix::conclusion_text(C::NotReproduced, right, "softpipe"),
              "the fault did not come again: replayed on the run's own renderer (softpipe), the "
              "calls draw a right frame; --replay-env GALLIUM_DRIVER=NAME replays them on another");
}

// A kept trace, its frame's calls and its replay; a dropped one; none.
TEST(ResultJson, ATraceReadsBackAsWritten)
{
    auto r = judged(right_then(final_frame(missed_change(400, 200))), Size{400, 200});
    trix::TraceResult t;
    t.file = "traces/run.trace";
    t.stage = "resized to 400x200";
    trix::FrameCalls f;
    f.end = 85;
    f.end_name = "glFlush";
    f.viewport = {400, 200};
    // Each entry is a call's number, the parameter's index and its value. The two values are the
    // ones tri-param's Draw() sets at index 32. Call 73 is nine after 64: the setting itself,
    // glBegin, three colours, three vertices and glEnd.
    f.params = {{64, 32, {0.25, 1, 0.25, 1}}, {73, 32, {0.25, 0, 0.25, 1}}};
    f.summary = {"64 glProgramLocalParameter4fARB(index 32: 0.25, 1, 0.25, 1)", "85 glFlush()"};
    t.frame = f;
    t.replay.ran = true;
    t.replay.renderer = "softpipe";
    t.replay.verdict = trix::Verdict{};
    t.replay.verdict->right = true;
    t.replay_env = {{"GALLIUM_DRIVER", "softpipe"}};
    t.replay_png = "traces/run-replay.png";
    t.capture_png = "traces/run-capture.png";
    t.conclusion = trix::Conclusion::FollowsDriver;
    // Three states that must not be confused: a trace with everything filled in, a trace result
    // that is there but empty, and none at all. In JSON the last has no "trace" key, while the
    // empty one does.
    for (auto kept : {std::optional<trix::TraceResult>(t),
                      std::optional<trix::TraceResult>(trix::TraceResult{}), // dropped
                      std::optional<trix::TraceResult>()}) {
        r.trace = kept;
        const auto j = trix::to_json(r);
        EXPECT_EQ(j.contains("trace"), kept.has_value());
        const auto back = trix::run_from_json(j);
        EXPECT_EQ(trix::to_json(back), j);
        ASSERT_EQ(back.trace.has_value(), kept.has_value());
        if (kept && kept->frame) {
            // The second parameter is the change under test, so losing or swapping the entries
            // would show here.
            EXPECT_EQ(back.trace->frame->params[1].value, f.params[1].value);
            EXPECT_EQ(back.trace->conclusion, trix::Conclusion::FollowsDriver);
            // The conclusion is written as a sentence and read back as a value. "fake" is the
            // renderer from kLines and softpipe the replay's, so the sentence draws on both the
            // run and its trace.
            EXPECT_EQ(j["trace"]["conclusion"],
                      "the fault follows the driver: the calls replayed on softpipe draw a right "
                      "frame, where the run on fake drew a wrong one");
        }
    }
    // JUnit's run case names the trace and the replay and attaches both.
    r.trace = t;
    auto cases = trix::junit_cases("tri", "", r, trix::Reported{Status::Fail, true, ""});
    const auto &run = cases.back();
    EXPECT_NE(run.out.find("trace: traces/run.trace\nreplay: the fault follows the driver"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  85 glFlush()\n"), std::string::npos) << run.out;
    // Asserted before the index below, which would wrap around for a list with fewer than two
    // entries.
    ASSERT_GE(run.pngs.size(), 2u);
    // The replay's picture and then the trace itself come last in the attachments, after whatever
    // the run attached on its own account.
    EXPECT_EQ(run.pngs[run.pngs.size() - 2], "traces/run-replay.png");
    EXPECT_EQ(run.pngs.back(), "traces/run.trace");
}

TEST(ResultJson, ARunThatNeverBeganReadsBack)
{
    trix::RunResult r;
    // No run was replayed, so there is no exit and no judged stage. The cause must still survive
    // the JSON.
    r.cannot_judge("no-server", "cannot open X display :65000");
    const auto back = trix::run_from_json(trix::to_json(r));
    EXPECT_EQ(back.status, Status::Error);
    EXPECT_EQ(back.cause, r.cause);
    EXPECT_FALSE(back.exit);
    // One stage is counted even though none was judged, and it carries the run's error. Without it
    // a run that could not begin would add nothing to the totals and go unnoticed there.
    ASSERT_EQ(back.counted_stages().size(), 1u);
    EXPECT_EQ(back.counted_stages()[0].status, Status::Error);
}

} // namespace
