// Proof against faults: the exact OpenGL call stream, a failed program load,
// GLUT options and junk arguments, a storm of resizes, and a close
// through the window system.
#include "support/harness.hpp"

#include <csignal>
#include <random>
#include <regex>

using namespace harness;

namespace
{

// The OpenGL calls of an apitrace dump, one string each (a call may span
// lines), with their numbers taken off.
std::vector<std::string> dump_calls(const std::string &trace)
{
    // Colour codes would stand before the call numbers and keep the pattern below from matching.
    trix::Process dump("apitrace", {"dump", "--verbose", "--color=never", trace});
    auto exit = dump.wait(kDeadline);
    EXPECT_TRUE(exit && exit->is_status(0)) << dump.err();
    std::vector<std::string> calls;
    static const std::regex start("^[0-9]+ (.*)$");
    for (const auto &line : lines(dump.out())) {
        std::smatch m;
        // A line that begins with a number and a space opens a new call, and only the text after
        // the number is kept.
        if (std::regex_match(line, m, start)) {
            calls.push_back(m[1]);
        } else if (!calls.empty() && line.rfind("//", 0) != 0) {
            // Other lines belong to the call before them, as the lines of the program string do,
            // and are joined again with the newline that the dump split them at. Comment lines,
            // and anything ahead of the first call, are dropped.
            calls.back() += "\n" + line;
        }
    }
    return calls;
}

// The program's own calls from the renderer query to the end of the first
// frame. GLX calls, and those that apitrace marks as its own ("// fake"),
// are not the program's.
std::vector<std::string> first_frame(const std::vector<std::string> &calls)
{
    std::vector<std::string> out;
    // Once the renderer query is seen this stays true, so whatever came before the query is left
    // out.
    bool in = false;
    for (const auto &c : calls) {
        in = in || c.rfind("glGetString(name = GL_RENDERER)", 0) == 0;
        if (!in || c.rfind("glX", 0) == 0 || c.find("// fake") != std::string::npos) {
            continue;
        }
        // The implementation chooses the program's number, so each form, plain or behind an
        // ampersand, is reduced to the same text.
        out.push_back(std::regex_replace(c, std::regex(R"(programs? = &?[0-9]+)"), "program N"));
        // The flush is already in the list when the loop ends, so it closes the result. Without a
        // flush the result runs to the end of the trace.
        if (c == "glFlush()") {
            break;
        }
    }
    if (!out.empty()) {
        // The first entry is the renderer query, whose answer depends on the machine. The list is
        // empty if the query never came, hence the check above.
        out.front() = std::regex_replace(out.front(), std::regex(" = \".*\"$"), " = \"...\"");
    }
    return out;
}

// Removes the trace of an earlier run, so a run that writes nothing cannot pass on old calls.
std::string trace_path(const std::string &name)
{
    std::string path = kArtifacts + "/" + name + ".trace";
    std::remove(path.c_str());
    return path;
}

// The lower triangle, as the dump prints it. The expected stream uses it twice, and the test
// changes two of its vertices for the upper one.
const char *const kTriangle[] = {
    "glBegin(mode = GL_TRIANGLES)",           "glColor3f(red = 0, green = 0, blue = 1)",
    "glVertex3f(x = 0.9, y = -0.9, z = -30)", "glColor3f(red = 1, green = 0, blue = 0)",
    "glVertex3f(x = 0.9, y = 0, z = -30)",    "glColor3f(red = 0, green = 1, blue = 0)",
    "glVertex3f(x = -0.9, y = 0, z = -30)",   "glEnd()",
};

} // namespace

TEST(CallStream, FromTheRendererQueryToTheFirstFlush)
{
    auto trace = trace_path("calls");
    {
        // The inner scope ends the session before the trace is dumped.
        Session run({}, traced(), {"apitrace", "trace", "--output", trace});
        ASSERT_TRUE(is_right(run.frame()));
        auto exit = run.escape();
        // Status 1 is how this program ends on Escape, not a failure.
        ASSERT_TRUE(exit && exit->is_status(1)) << run.proc().err();
    }
    // Holds the exact order and arguments. The length of 52 is the program text without a
    // terminator: 11 characters in the first line and 38 in the second, newlines included, and 3
    // for END. The space before the second newline counts too.
    std::vector<std::string> want = {
        "glGetString(name = GL_RENDERER) = \"...\"",
        "glGenProgramsARB(n = 1, program N)",
        "glBindProgramARB(target = GL_FRAGMENT_PROGRAM_ARB, program N)",
        "glProgramStringARB(target = GL_FRAGMENT_PROGRAM_ARB, format = "
        "GL_PROGRAM_FORMAT_ASCII_ARB, "
        "len = 52, string = \"!!ARBfp1.0\nMOV result.color, program.local[32]; \nEND\")",
        "glGetError() = GL_NO_ERROR",
        "glGetString(name = GL_PROGRAM_ERROR_STRING_ARB) = \"\"",
        "glEnable(cap = GL_FRAGMENT_PROGRAM_ARB)",
        "glClearColor(red = 0.3, green = 0.3, blue = 0.3, alpha = 0)",
        "glViewport(x = 0, y = 0, width = 250, height = 250)",
        "glMatrixMode(mode = GL_PROJECTION)",
        "glLoadIdentity()",
        "glOrtho(left = -1, right = 1, bottom = -1, top = 1, zNear = -0.5, zFar = 1000)",
        "glMatrixMode(mode = GL_MODELVIEW)",
        "glClear(mask = GL_COLOR_BUFFER_BIT)",
        "glProgramLocalParameter4fARB(target = GL_FRAGMENT_PROGRAM_ARB, index = 32, x = 0.25, y = "
        "1, "
        "z = 0.25, w = 1)",
    };
    want.insert(want.end(), std::begin(kTriangle), std::end(kTriangle));
    // Only y differs from the first setting, 0 instead of 1, so the parameter must be set again
    // between the triangles.
    want.push_back("glProgramLocalParameter4fARB(target = GL_FRAGMENT_PROGRAM_ARB, index = 32, "
                   "x = 0.25, y = 0, z = 0.25, w = 1)");
    for (auto c : kTriangle) {
        want.push_back(c);
    }
    // The upper triangle: same colours, its own positions.
    want[want.size() - 6] = "glVertex3f(x = 0.9, y = 0, z = -30)";
    want[want.size() - 4] = "glVertex3f(x = 0.9, y = 0.9, z = -30)";
    want.push_back("glFlush()");

    auto got = first_frame(dump_calls(trace));
    // Runs to the longer of the two lists, so a missing or an extra call is reported as well, with
    // a placeholder on the shorter side. It stops at the first difference, since later ones may
    // just follow from it.
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        ASSERT_EQ(i < got.size() ? got[i] : "(no call)", i < want.size() ? want[i] : "(no call)")
            << "call " << i << " of the program's first frame (trace: " << trace << ")";
    }
}

TEST(FailedLoad, ReportsEnablesAnyWayAndRunsOn)
{
    auto trace = trace_path("failed-load");
    {
        // apitrace's launcher would replace LD_PRELOAD, so its wrapper is
        // preloaded by hand, after the fault: the trace shows what reached
        // the implementation.
        auto env = fault("broken-load", traced());
        // The loader searches preloaded libraries in order, so the program's calls meet the fault
        // first and the tracer after it.
        env["LD_PRELOAD"] += std::string(":") + TRI_GLXTRACE_LIB;
        env["TRACE_FILE"] = trace;
        Session run({}, env);
        ASSERT_TRUE(run.window());
        ASSERT_TRUE(run.idle()) << "the program did not reach its event loop";
        auto out = lines(run.proc().out());
        // Fatal, as the second and third lines are read next.
        ASSERT_GE(out.size(), 3u) << run.proc().out();
        // 0x502 is GL_INVALID_OPERATION, the same error that the trace must show below.
        EXPECT_EQ(out[1], "glGetError = 0x502");
        EXPECT_TRUE(std::regex_match(
            out[2], std::regex(R"(glError\(GL_PROGRAM_ERROR_STRING_ARB\) = .*error.*)")))
            << out[2];
        // Checked before Escape is sent, so that an end caused by the failed load is not taken for
        // a normal exit.
        ASSERT_TRUE(run.proc().running());
        auto exit = run.escape();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->is_status(1)) << exit->describe() << "\n" << run.proc().err();
    }
    auto calls = first_frame(dump_calls(trace));
    auto load = std::find_if(calls.begin(), calls.end(),
                             [](auto &c) { return c.rfind("glProgramStringARB(", 0) == 0; });
    auto enable = std::find(calls.begin(), calls.end(), "glEnable(cap = GL_FRAGMENT_PROGRAM_ARB)");
    ASSERT_NE(load, calls.end());
    ASSERT_NE(enable, calls.end()) << "fragment programs were not enabled after the failed load";
    EXPECT_LT(load, enable);
    // Searches only between the load and the enable; getting the end of that range back means that
    // the error was not there.
    EXPECT_NE(std::find(load, enable, "glGetError() = GL_INVALID_OPERATION"), enable);
}

struct Args {
    const char *name;
    std::vector<std::string> args;
    // GoogleTest finds this by argument lookup and prints the short name in its messages instead
    // of the raw bytes of the struct.
    friend void PrintTo(const Args &a, std::ostream *os) { *os << a.name; }
};

class Arguments : public ::testing::TestWithParam<Args>
{
};

// The program's own window request wins, junk passes without a word, and
// nothing crashes.
TEST_P(Arguments, ChangeNothingTheProgramAsksFor)
{
    Session run(GetParam().args);
    auto frame = run.frame();
    ASSERT_TRUE(is_right(frame)) << run.proc().err();
    EXPECT_EQ(frame.image->width, harness::kWindow.width);
    EXPECT_EQ(frame.image->height, harness::kWindow.height);
    Window child;
    // Starting at -1 means that a zero below must come from the call, not from the initial value.
    int x = -1, y = -1;
    // Translates the window's own corner into root coordinates, which gives its place on the
    // screen. An offset such as +40+30 from the arguments would show here.
    XTranslateCoordinates(run.x().get(), run.window(), DefaultRootWindow(run.x().get()), 0, 0, &x,
                          &y, &child);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    auto exit = run.escape();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->is_status(1)) << exit->describe();
    // The usual three lines and no more: an argument that made the program print something would
    // add to them.
    EXPECT_EQ(lines(run.proc().out()).size(), 3u) << run.proc().out();
    EXPECT_EQ(run.proc().err(), "");
}

// The junk covers an unknown option, an empty argument, one that is not ASCII and an option's name
// without its dash. The last function names the tests; GoogleTest wants such names unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Glut, Arguments,
    ::testing::Values(Args{"geometry", {"-geometry", "120x80+40+30"}}, Args{"sync", {"-sync"}},
                      Args{"gldebug", {"-gldebug"}}, Args{"direct", {"-direct"}},
                      Args{"iconic", {"-iconic"}},
                      Args{"junk", {"--frobnicate", "-x", "7", "", "köln", "geometry"}},
                      Args{"all", {"-sync", "-gldebug", "-geometry", "99x99-5-5", "junk"}}),
    [](const auto &info) { return std::string(info.param.name); });

class BadGlutArguments : public ::testing::TestWithParam<Args>
{
};

// GLUT's own errors: reported by GLUT, a non-zero status, no crash.
TEST_P(BadGlutArguments, AreGlutsErrorWithoutACrash)
{
    Session run(GetParam().args);
    // Nothing is sent to the program here: it has to end by itself.
    auto exit = run.proc().wait(kDeadline);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_FALSE(exit->signaled) << exit->describe();
    EXPECT_NE(exit->code, 0);
    // The message must name the last argument: the display that cannot be opened, or the option
    // that lacks its value.
    EXPECT_NE(run.proc().err().find(GetParam().args.back()), std::string::npos) << run.proc().err();
    // Empty output shows that the program ended before its first line.
    EXPECT_EQ(run.proc().out(), "");
}

INSTANTIATE_TEST_SUITE_P(Glut, BadGlutArguments,
                         ::testing::Values(Args{"nodisplay", {"-display", ":65001"}},
                                           Args{"geometrymissing", {"-geometry"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Window, AStormOfResizesThenBackTo250)
{
    Session run;
    ASSERT_TRUE(is_right(run.frame()));
    // A fixed seed gives the same sizes on each run with the same library, so a failure can be
    // repeated.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> side(1, 700);
    for (int i = 0; i < 300; ++i) {
        // Xlib only queues these requests. The flush at every fiftieth, starting with the first,
        // sends them in bursts, so many sizes can reach the program close together.
        XResizeWindow(run.x().get(), run.window(), static_cast<unsigned>(side(rng)),
                      static_cast<unsigned>(side(rng)));
        if (i % 50 == 0) {
            XFlush(run.x().get());
        }
    }
    run.x().resize(run.window(), harness::kWindow.width, harness::kWindow.height);
    auto frame = run.frame();
    // Fatal, because the image is used on the next line.
    ASSERT_TRUE(frame.image);
    EXPECT_EQ(frame.image->width, harness::kWindow.width);
    EXPECT_TRUE(is_right(frame)) << run.proc().err();
    ASSERT_TRUE(run.proc().running());
    auto exit = run.escape();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->is_status(1)) << exit->describe();
}

TEST(Window, ClosedByTheWindowSystem)
{
    Session run;
    ASSERT_TRUE(is_right(run.frame()));
    run.x().send_delete(run.window());
    auto exit = run.proc().wait(kDeadline);
    ASSERT_TRUE(exit) << "still running after WM_DELETE_WINDOW";
    // Only an end by a signal is ruled out; the exit status is left open, unlike after Escape.
    EXPECT_FALSE(exit->signaled) << exit->describe() << "\n" << run.proc().err();
    auto out = lines(run.proc().out());
    ASSERT_EQ(out.size(), 3u) << run.proc().out();
    // The second line is the same one that reads 0x502 after a failed load; here it reports no
    // error.
    EXPECT_EQ(out[1], "glGetError = 0x0");
}
