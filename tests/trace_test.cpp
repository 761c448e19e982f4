// A run recorded with apitrace: the dump read back, the frames' calls, the
// recording environment, and the program recorded and replayed on another
// renderer, with and without faults that stand behind the tracer.
#include "support/harness.hpp"

#include "trix/trace.hpp"

#include <cstdio>
#include <filesystem>

using namespace harness;
namespace fs = std::filesystem;

namespace
{

// What `apitrace dump --multiline=false` printed for a run of the program
// at 250x250 resized to 300x200 (GLX calls shortened), with a fault's own
// calls made from inside the first glFlush (they come before it).
const char *const kDump = R"(// process.name = "/build/progs/fp/tri-param"
7 glXMakeContextCurrent(dpy = 0x5627264cfbd0, draw = 6291458, read = 6291458, ctx = 0x56) = True
8 glViewport(x = 0, y = 0, width = 250, height = 250) // fake
11 glDrawBuffer(mode = GL_FRONT) // fake
24 glProgramStringARB(target = GL_FRAGMENT_PROGRAM_ARB, format = GL_PROGRAM_FORMAT_ASCII_ARB, len = 52, string = "!!ARBfp1.0\nMOV result.color, program.local[32]; \nEND")
25 glGetError() = GL_NO_ERROR
30 glViewport(x = 0, y = 0, width = 250, height = 250)
37 glClear(mask = GL_COLOR_BUFFER_BIT)
38 glProgramLocalParameter4fARB(target = GL_FRAGMENT_PROGRAM_ARB, index = 32, x = 0.25, y = 1, z = 0.25, w = 1)
39 glBegin(mode = GL_TRIANGLES)
40 glColor3f(red = 0, green = 0, blue = 1)
41 glVertex3f(x = 0.9, y = -0.9, z = -30)
42 glColor3f(red = 1, green = 0, blue = 0)
43 glVertex3f(x = 0.9, y = 0, z = -30)
44 glColor3f(red = 0, green = 1, blue = 0)
45 glVertex3f(x = -0.9, y = 0, z = -30)
46 glEnd()
47 glProgramLocalParameter4fARB(target = GL_FRAGMENT_PROGRAM_ARB, index = 32, x = 0.25, y = 0, z = 0.25, w = 1)
48 glBegin(mode = GL_TRIANGLES)
50 glVertex3f(x = 0.9, y = 0, z = -30)
52 glVertex3f(x = 0.9, y = 0.9, z = -30)
54 glVertex3f(x = -0.9, y = 0, z = -30)
55 glEnd()
57 glEnable(cap = GL_SCISSOR_TEST)
58 glScissor(x = 187, y = 87, width = 1, height = 1)
61 glClear(mask = GL_COLOR_BUFFER_BIT)
56 glFlush()

59 glViewport(x = 0, y = 0, width = 300, height = 200)
89 glClear(mask = GL_COLOR_BUFFER_BIT)
90 glProgramLocalParameter4fvARB(target = GL_FRAGMENT_PROGRAM_ARB, index = 32, params = {0.25, 1, 0.25, 1})
99 glProgramLocalParameter4fvARB(target = GL_FRAGMENT_PROGRAM_ARB, index = 32, params = {0.25, 0, 0.25, 1})
108 glXSwapBuffers(dpy = 0x5627264cfbd0, drawable = 6291458)
112 glXDestroyContext(dpy = 0x5627264cfbd0, ctx = 0x56)
)";

// The expected entries are picked from kDump by position, then compared on number, name, return
// value, mark and one argument each.
TEST(TraceDump, ReadsEachCallWithItsArgumentsReturnAndMarks)
{
    auto calls = trix::parse_dump(kDump);
    // The heading line and the blank line between the frames count as no calls, which leaves 32.
    // The check is fatal because the table below indexes up to 28.
    ASSERT_EQ(calls.size(), 32u);
    struct Want {
        size_t i;
        unsigned long no;
        const char *name, *arg, *value, *ret;
        bool fake;
    };
    // `i` is the place in the dump and `no` the tracer's number; the two can disagree in order.
    // Call 61 stands at place 24 and call 56 at place 25, because the fault's calls are nested in
    // glFlush.
    const Want want[] = {
        {0, 7, "glXMakeContextCurrent", "ctx", "0x56", "True", false},
        {1, 8, "glViewport", "height", "250", "", true},
        // A string's commas, parentheses and escapes are the string's.
        {3, 24, "glProgramStringARB", "string",
         R"("!!ARBfp1.0\nMOV result.color, program.local[32]; \nEND")", "", false},
        {4, 25, "glGetError", nullptr, nullptr, "GL_NO_ERROR", false},
        {28, 90, "glProgramLocalParameter4fvARB", "params", "{0.25, 1, 0.25, 1}", "", false},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.name);
        const auto &c = calls[w.i];
        EXPECT_EQ(c.no, w.no);
        EXPECT_EQ(c.name, w.name);
        EXPECT_EQ(c.ret, w.ret);
        EXPECT_EQ(c.fake, w.fake);
        // A null `arg` in the table stands for a call without arguments, so the list itself must
        // be empty.
        if (w.arg) {
            ASSERT_NE(c.arg(w.arg), nullptr);
            EXPECT_EQ(*c.arg(w.arg), w.value);
        } else {
            EXPECT_TRUE(c.args.empty());
        }
    }
    // The arguments are target, format, len and string. Splitting at the comma inside the shader
    // text would give five.
    EXPECT_EQ(calls[3].args.size(), 4u);
}

// A frame runs up to and including its glFlush or glXSwapBuffers. The glXDestroyContext after the
// last swap opens no third frame.
TEST(TraceFrames, EachWithItsSizeParametersAndDraws)
{
    // The local `fs` hides the namespace alias of the same name for the rest of this test.
    auto fs = trix::frames(trix::parse_dump(kDump));
    ASSERT_EQ(fs.size(), 2u);
    // Membership goes by place in the dump, not by number: call 61 is listed ahead of glFlush,
    // call 56, and so belongs to this frame although its number is higher.
    EXPECT_EQ(fs[0].end, 56u);
    EXPECT_EQ(fs[0].end_name, "glFlush");
    EXPECT_EQ(fs[0].viewport, (trix::Size{250, 250}));
    ASSERT_EQ(fs[0].params.size(), 2u);
    EXPECT_EQ(fs[0].params[0].no, 38u);
    EXPECT_EQ(fs[0].params[0].index, 32u);
    // Exact comparison of doubles is sound here, since 0, 0.25 and 1 have exact binary forms.
    EXPECT_EQ(fs[0].params[0].value, (std::array<double, 4>{0.25, 1, 0.25, 1}));
    EXPECT_EQ(fs[0].params[1].value, (std::array<double, 4>{0.25, 0, 0.25, 1}));
    // Each glBegin to glEnd is folded into one line with its range of numbers and its vertices:
    // calls 39 to 46 become "39-46" with three vertices, and the glColor3f calls are dropped.
    // State calls such as glViewport, glEnable and glScissor do not appear, while the stray
    // glClear, call 61, does.
    const std::vector<std::string> summary = {
        "37 glClear(mask = GL_COLOR_BUFFER_BIT)",
        "38 glProgramLocalParameter4fARB(index 32: 0.25, 1, 0.25, 1)",
        "39-46 glBegin(GL_TRIANGLES) 3 vertices (0.9, -0.9, -30) (0.9, 0, -30) (-0.9, 0, -30) "
        "glEnd()",
        "47 glProgramLocalParameter4fARB(index 32: 0.25, 0, 0.25, 1)",
        "48-55 glBegin(GL_TRIANGLES) 3 vertices (0.9, 0, -30) (0.9, 0.9, -30) (-0.9, 0, -30) "
        "glEnd()",
        "61 glClear(mask = GL_COLOR_BUFFER_BIT)",
        "56 glFlush()",
    };
    EXPECT_EQ(fs[0].summary, summary);

    EXPECT_EQ(fs[1].end, 108u);
    EXPECT_EQ(fs[1].end_name, "glXSwapBuffers");
    EXPECT_EQ(fs[1].viewport, (trix::Size{300, 200}));
    // This frame sets its parameters through the "fv" form, whose four values arrive as one braced
    // argument. They must come out the same as the four separate ones of the first frame.
    ASSERT_EQ(fs[1].params.size(), 2u);
    EXPECT_EQ(fs[1].params[1].value, (std::array<double, 4>{0.25, 0, 0.25, 1}));

    struct Pick {
        std::optional<trix::Size> size;
        unsigned long after;
        unsigned long want; // 0: none
    };
    // The first frame that ends strictly after `after` and has the wanted size is chosen, any size
    // if none is given. With 250x250 after 56 the frame ending at 56 no longer counts and the next
    // is 300x200, so there is none.
    const Pick picks[] = {{trix::Size{250, 250}, 0, 56},  {trix::Size{300, 200}, 56, 108},
                          {trix::Size{300, 200}, 0, 108}, {trix::Size{250, 250}, 56, 0},
                          {std::nullopt, 0, 56},          {std::nullopt, 56, 108},
                          {trix::Size{400, 400}, 0, 0}};
    for (const auto &p : picks) {
        // A null result is turned into 0, which is no frame's end in this dump, so one comparison
        // covers both found and not found.
        const auto *f = trix::frame_at(fs, p.size, p.after);
        EXPECT_EQ(f ? f->end : 0, p.want)
            << (p.size ? p.size->str() : "any") << " after " << p.after;
    }
}

// The run's own LD_PRELOAD takes the place of the inherited one, which counts where the run sets
// none; the tracer goes in front of either.
TEST(TraceRecording, TheTracerFirstAndNoUserConfiguration)
{
    struct Case {
        const char *name;
        trix::Env env;
        const char *inherited; // LD_PRELOAD of this process; nullptr: none
        const char *want;
    };
    const Case cases[] = {
        {"none", {}, nullptr, "/w/glxtrace.so"},
        {"the program's", {{"LD_PRELOAD", "fault.so"}}, "/other.so", "/w/glxtrace.so:fault.so"},
        {"inherited", {}, "/other.so", "/w/glxtrace.so:/other.so"},
    };
    const char *was = getenv("LD_PRELOAD");
    // Copied before the loop, because setenv and unsetenv may invalidate the text getenv returned.
    // Afterwards `was` serves just to tell set from unset.
    const std::string saved = was ? was : "";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inherited) {
            setenv("LD_PRELOAD", c.inherited, 1);
        } else {
            unsetenv("LD_PRELOAD");
        }
        auto env = trix::recording_env(c.env, "/w/glxtrace.so", "/t/run.trace");
        // Non-fatal checks, so that a mismatch still reaches the restoring of LD_PRELOAD below,
        // which later tests in this process would inherit.
        EXPECT_EQ(env["LD_PRELOAD"], c.want);
        EXPECT_EQ(env["TRACE_FILE"], "/t/run.trace");
        EXPECT_FALSE(fs::exists(env["GLTRACE_CONF"]));
    }
    if (was) {
        setenv("LD_PRELOAD", saved.c_str(), 1);
    } else {
        unsetenv("LD_PRELOAD");
    }
}

TEST(TraceRecording, FindsApitracesWrapper)
{
    EXPECT_EQ(trix::find_glxtrace(), TRI_GLXTRACE_LIB);
}

struct Recorded {
    const char *fault;      // "" for none
    bool right;             // the program's own frame
    const char *conclusion; // of the replay on softpipe
    // GoogleTest finds this by argument-dependent lookup and prints the fault's name for the
    // parameter, in place of the raw bytes of a struct of pointers.
    friend void PrintTo(const Recorded &r, std::ostream *os) { *os << case_name(r.fault); }
};

// Holds no state; each Recorded is one run of the test. The plain tests further down share the
// suite name without a clash, as these run under the prefix "Faults/".
class TraceReplay : public ::testing::TestWithParam<Recorded>
{
};

// The program on llvmpipe under the tracer, a fault behind it; its first
// frame's calls from the dump, replayed on softpipe and judged.
TEST_P(TraceReplay, OfTheFirstFrameOnSoftpipe)
{
    const auto &c = GetParam();
    const std::string trace = kArtifacts + "/trace." + case_name(c.fault) + ".trace";
    // A trace left by an earlier run must not be read as this one's.
    std::remove(trace.c_str());
    std::string out_plain;
    {
        // Untraced, for what the program prints.
        Session plain({}, *c.fault ? fault(c.fault, traced()) : traced());
        ASSERT_TRUE(plain.window());
        auto frame = plain.frame();
        ASSERT_TRUE(frame.image);
        EXPECT_EQ(frame.verdict.right, c.right);
        // Waits for the program to exit, so that the output read next is complete.
        plain.escape();
        out_plain = plain.proc().out();
    }
    // The order decides who stands behind whom: each step puts its library at the front of
    // LD_PRELOAD, so the tracer, added last, comes before the fault. Session adds its sanitizer
    // options with emplace, which keeps the ASAN_OPTIONS set by traced().
    Env env = *c.fault ? fault(c.fault, traced()) : traced();
    env = trix::recording_env(env, trix::find_glxtrace(), trace);
    // Fixed, since the conclusion below names llvmpipe as the renderer that softpipe is compared
    // with.
    env["GALLIUM_DRIVER"] = "llvmpipe";
    trix::Verdict seen;
    {
        Session run({}, env);
        auto frame = run.frame();
        ASSERT_TRUE(frame.image) << run.proc().err();
        ASSERT_TRUE(frame.final);
        // The same frame as without the tracer, and the same output: it
        // speaks on stderr only.
        EXPECT_EQ(frame.verdict.right, c.right) << trix::describe(frame.verdict);
        seen = frame.verdict;
        auto exit = run.escape();
        // Status 1 is the program's own on Escape; a sanitizer report would exit with 66.
        ASSERT_TRUE(exit && exit->is_status(1)) << run.proc().err();
        EXPECT_EQ(run.proc().out(), out_plain);
        // This line on stderr shows that the tracer was really loaded; an equal stdout alone would
        // also pass without it.
        EXPECT_NE(run.proc().err().find("apitrace: tracing to " + trace), std::string::npos)
            << run.proc().err();
    }
    auto calls = trix::dump_trace(trace, kDeadline);
    auto frames = trix::frames(calls);
    const auto *f = trix::frame_at(frames, trix::Size{250, 250});
    ASSERT_NE(f, nullptr) << "no frame at 250x250 in " << trace;
    // A fault behind the tracer changes what reached the renderer, not
    // what was recorded.
    ASSERT_EQ(f->params.size(), 2u);
    EXPECT_EQ(f->params[0].value, (std::array<double, 4>{0.25, 1, 0.25, 1}));
    EXPECT_EQ(f->params[1].value, (std::array<double, 4>{0.25, 0, 0.25, 1}));

    trix::ReplayOptions ro;
    ro.trace = trace;
    // The replay is asked for the frame by the number of the call that ends it, at the size
    // recorded for it.
    ro.call = f->end;
    ro.size = f->viewport;
    ro.env = {{"GALLIUM_DRIVER", "softpipe"}};
    ro.fix = TRI_REPLAY_FIX_PATH;
    ro.png = kArtifacts + "/trace." + case_name(c.fault) + ".replay.png";
    ro.timeout = kDeadline;
    auto r = trix::replay(ro);
    ASSERT_TRUE(r.ran) << r.error << "\n" << r.log;
    EXPECT_EQ(r.renderer, "softpipe") << r.log;
    // PNG is lossless, so the file must hold exactly the image that the replay returned.
    EXPECT_EQ(trix::read_png(ro.png), *r.image);
    // Two verdicts decide: both right is "agrees", a wrong original with a right replay is
    // "follows-driver", and both wrong is "in-calls". For no-enable the original is wrong and the
    // replay right, so the driver's side is where the picture went wrong.
    auto verdict = trix::conclude(seen.right, r, "llvmpipe");
    EXPECT_STREQ(trix::conclusion_id(verdict), c.conclusion)
        << trix::conclusion_text(verdict, r, "llvmpipe") << "\nreplay: " << ro.png;
}

// GoogleTest takes letters, digits and underscores in a parameter's name and no empty one, hence
// case_name: "no-enable" becomes "noenable" and no fault becomes "right".
INSTANTIATE_TEST_SUITE_P(
    Faults, TraceReplay,
    ::testing::Values(Recorded{"", true, "agrees"},
                      // Dropped by the driver: the trace has both, the replay is right.
                      Recorded{"ignore-second-param", false, "follows-driver"},
                      Recorded{"no-enable", false, "follows-driver"},
                      // Drawn through the tracer, from inside glFlush: in the calls.
                      Recorded{"stray-pixel", false, "in-calls"}),
    [](const auto &info) { return case_name(info.param.fault); });

// The fix preloaded by its path, or by name where LD_PRELOAD would split it.
TEST(TraceRecording, TheReplayPreloadsTheFix)
{
    auto plain = trix::replay_environment({{"GALLIUM_DRIVER", "softpipe"}}, "/b/libfix.so");
    // The whole map is compared, so an LD_LIBRARY_PATH added without need would fail.
    EXPECT_EQ(plain, (trix::Env{{"GALLIUM_DRIVER", "softpipe"}, {"LD_PRELOAD", "/b/libfix.so"}}));
    auto spaced = trix::replay_environment({{"LD_PRELOAD", "other.so"}, {"LD_LIBRARY_PATH", "/x"}},
                                           "/my build/lib/libfix.so");
    // The path is split into file name and folder, each put before what was already set.
    // LD_LIBRARY_PATH is not split at spaces, so the folder survives there whole.
    EXPECT_EQ(spaced["LD_PRELOAD"], "libfix.so:other.so");
    EXPECT_EQ(spaced["LD_LIBRARY_PATH"], "/my build/lib:/x");
}

// A real replay with the fix in a folder whose name holds a space.
TEST(TraceReplay, WithTheFixInAFolderWithASpace)
{
    const fs::path dir = fs::path(kArtifacts) / "trace fix";
    // Emptied first, as copy_file below throws if its target exists.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string trace = (dir / "right.trace").string();
    {
        Session run({}, trix::recording_env(traced(), trix::find_glxtrace(), trace));
        ASSERT_TRUE(run.frame().final);
        // The program must have ended before its trace is dumped.
        run.escape();
    }
    fs::copy_file(TRI_REPLAY_FIX_PATH, dir / "libtri_replay_fix.so");
    auto frames = trix::frames(trix::dump_trace(trace, kDeadline));
    const auto *f = trix::frame_at(frames, trix::Size{250, 250});
    ASSERT_NE(f, nullptr);
    trix::ReplayOptions ro;
    ro.trace = trace;
    ro.call = f->end;
    ro.size = f->viewport;
    ro.env = {{"GALLIUM_DRIVER", "softpipe"}};
    // The copy, not the built library, so that the space is in the path that gets preloaded.
    ro.fix = (dir / "libtri_replay_fix.so").string();
    ro.png = (dir / "replay.png").string();
    ro.timeout = kDeadline;
    auto r = trix::replay(ro);
    ASSERT_TRUE(r.ran) << r.error << "\n" << r.log;
    EXPECT_EQ(r.renderer, "softpipe") << "the fix was not preloaded:\n" << r.log;
    EXPECT_TRUE(r.verdict->right) << trix::describe(*r.verdict);
}

TEST(TraceReplay, SaysWhyWhenItCannot)
{
    trix::ReplayOptions ro;
    ro.trace = kArtifacts + "/trace.none.trace";
    std::remove(ro.trace.c_str());
    ro.call = 1;
    ro.size = {250, 250};
    ro.fix = TRI_REPLAY_FIX_PATH;
    ro.png = kArtifacts + "/trace.none.replay.png";
    ro.timeout = kDeadline;
    auto r = trix::replay(ro);
    EXPECT_FALSE(r.ran);
    // The trace was removed above, so the replay has nothing to read; the error has to name the
    // tool that failed.
    EXPECT_NE(r.error.find("glretrace"), std::string::npos) << r.error;
    // Without a replay there is nothing to compare, so the wrong original is blamed on neither the
    // calls nor the driver.
    EXPECT_EQ(trix::conclude(false, r, "llvmpipe"), trix::Conclusion::NoReplay);
    EXPECT_FALSE(fs::exists(ro.png));
}

} // namespace
