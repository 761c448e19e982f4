// End-to-end tests of tri-param: the real binary on a private Xvfb with the
// machine's real OpenGL and GLUT, driven from outside.
#include "support/harness.hpp"

#include <X11/XKBlib.h>

#include <csignal>
#include <regex>

using namespace harness;

namespace trix
{
// Readable test names and messages for the sizes.
static void PrintTo(const Size &s, std::ostream *os)
{
    *os << s.width << "x" << s.height;
}
} // namespace trix

namespace
{

bool is_scene_colour(const trix::Image &img, int x, int y)
{
    for (auto r : {trix::Region::Lower, trix::Region::Upper, trix::Region::Background}) {
        if (trix::matches(img, x, y, r)) {
            return true;
        }
    }
    return false;
}

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    void add(int x, int y)
    {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
};

// Bounding box (in window pixels, top row 0) of the pixels of one colour.
Box box_of(const trix::Image &img, trix::Region region)
{
    Box b;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            if (trix::matches(img, x, y, region)) {
                b.add(x, y);
            }
        }
    }
    return b;
}

} // namespace

class ProgramImage : public ::testing::TestWithParam<const char *>
{
};

TEST_P(ProgramImage, TwoFlatTrianglesOnGrey)
{
    Session run({}, {{"GALLIUM_DRIVER", GetParam()}});
    auto frame = run.frame();
    ASSERT_TRUE(is_right(frame)) << run.proc().err();
    EXPECT_NE(run.proc().out().find(GetParam()), std::string::npos)
        << "not rendered by " << GetParam() << ":\n"
        << run.proc().out();

    // Edge pixels too: every pixel is one of the three colours, so no vertex
    // colour shows anywhere.
    const auto &img = *frame.image;
    ASSERT_EQ(img.width, harness::kWindow.width);
    ASSERT_EQ(img.height, harness::kWindow.height);
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            ASSERT_TRUE(is_scene_colour(img, x, y))
                << "pixel (" << x << ", " << y << ") is " << img.at(x, y).str() << "; capture "
                << save(img, "capture");
        }
    }
    // The split at y = 0: right next to the shared edge, green below, purple above.
    EXPECT_TRUE(trix::matches(img, 200, 125, trix::Region::Lower)) << img.at(200, 125).str();
    EXPECT_TRUE(trix::matches(img, 200, 124, trix::Region::Upper)) << img.at(200, 124).str();
}

INSTANTIATE_TEST_SUITE_P(Rasteriser, ProgramImage, ::testing::Values("llvmpipe", "softpipe"));

TEST(Diagnostics, ThreeLinesInOrderAndNothingElse)
{
    Session run;
    ASSERT_TRUE(is_right(run.frame()));
    auto out = lines(run.proc().out());
    ASSERT_EQ(out.size(), 3u) << run.proc().out();
    EXPECT_TRUE(std::regex_match(out[0], std::regex("GL_RENDERER = .+"))) << out[0];
    EXPECT_EQ(out[1], "glGetError = 0x0");
    EXPECT_EQ(out[2], "glError(GL_PROGRAM_ERROR_STRING_ARB) = ");
    auto exit = run.escape();
    ASSERT_TRUE(exit);
    EXPECT_EQ(lines(run.proc().out()).size(), 3u) << run.proc().out();
}

TEST(Diagnostics, MissingExtensionPrintsOneLineAndExits1)
{
    Session run({}, fault("hide-extension"));
    auto exit = run.proc().wait(kDeadline);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_TRUE(exit->is_status(1)) << exit->describe() << "\n" << run.proc().err();
    EXPECT_EQ(run.proc().out(), "Error: GL_ARB_fragment_program not supported!\n");
}

// Output redirected to a pipe, as under a harness: the diagnostics must
// survive a kill by signal.
TEST(Diagnostics, SurviveSigtermWithOutputRedirected)
{
    Session run;
    ASSERT_TRUE(run.idle());
    run.proc().signal(SIGTERM);
    auto exit = run.proc().wait(kDeadline);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->signaled && exit->signal == SIGTERM) << exit->describe();
    auto out = lines(run.proc().out());
    ASSERT_EQ(out.size(), 3u) << run.proc().out();
    EXPECT_EQ(out[0].rfind("GL_RENDERER = ", 0), 0u);
    EXPECT_EQ(out[1], "glGetError = 0x0");
}

TEST(Diagnostics, NullStringsPrintAMarker)
{
    Session run({}, fault("null-strings"));
    ASSERT_TRUE(is_right(run.frame())) << run.proc().err();
    auto out = lines(run.proc().out());
    ASSERT_EQ(out.size(), 3u) << run.proc().out();
    EXPECT_EQ(out[0], "GL_RENDERER = (null)");
    EXPECT_EQ(out[2], "glError(GL_PROGRAM_ERROR_STRING_ARB) = (null)");
    auto exit = run.escape();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->is_status(1)) << exit->describe() << "\n" << run.proc().err();
}

TEST(Keyboard, EscapeExitsWithStatus1)
{
    Session run;
    ASSERT_TRUE(is_right(run.frame()));
    auto exit = run.escape();
    ASSERT_TRUE(exit) << "still running after Escape";
    EXPECT_TRUE(exit->is_status(1)) << exit->describe() << "\n" << run.proc().err();
}

// Every key the keyboard map sends, letters such as q included, through
// XTest as a person's keys come.
TEST(Keyboard, EveryKeyButEscapeIsIgnored)
{
    Session run;
    ASSERT_TRUE(is_right(run.frame()));
    // A marker painted from our own connection: any redraw would wipe it.
    const trix::Rgb8 marker{255, 0, 255};
    run.x().fill(run.window(), 5, 5, 10, 10, marker);
    ASSERT_TRUE(run.idle());
    ASSERT_EQ(run.x().capture(run.window())->at(10, 10), marker) << "marker not painted";

    Display *dpy = run.x().get();
    int lo, hi;
    XDisplayKeycodes(dpy, &lo, &hi);
    int sent = 0;
    for (int code = lo; code <= hi; ++code) {
        bool sends = false, escape = false;
        for (int level = 0; level < 4; ++level) {
            KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, level);
            sends = sends || sym != NoSymbol;
            escape = escape || sym == XK_Escape;
        }
        if (sends && !escape) {
            run.x().keycode(run.window(), static_cast<KeyCode>(code));
            ++sent;
        }
    }
    ASSERT_GT(sent, 50) << "the keyboard map sends almost nothing";
    ASSERT_TRUE(run.idle()) << "the program did not settle after " << sent << " keys";
    ASSERT_TRUE(run.proc().running()) << run.proc().exit_info()->describe();
    auto img = run.x().capture(run.window());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at(10, 10), marker) << "the window was redrawn: " << save(*img, "capture");
    auto rest = trix::judge(*img);
    EXPECT_EQ(rest.region(trix::Region::Lower).wrong + rest.region(trix::Region::Upper).wrong, 0)
        << trix::describe(rest);
    auto exit = run.escape();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->is_status(1)) << exit->describe();
    EXPECT_EQ(lines(run.proc().out()).size(), 3u) << run.proc().out();
}

class Resize : public ::testing::TestWithParam<trix::Size>
{
};

TEST_P(Resize, ViewStretchesWithTheWindow)
{
    const auto want = GetParam();
    Session run;
    ASSERT_TRUE(is_right(run.frame()));
    run.x().resize(run.window(), want.width, want.height);
    auto frame = run.frame();
    ASSERT_TRUE(frame.image);
    ASSERT_EQ(frame.image->width, want.width);
    ASSERT_EQ(frame.image->height, want.height);
    ASSERT_TRUE(is_right(frame));

    // Both triangles span 5% to 95% of the width; the lower reaches from 5%
    // above the bottom to the middle, the upper from the middle to 5% below
    // the top.
    const double w = want.width, h = want.height;
    auto lower = box_of(*frame.image, trix::Region::Lower);
    auto upper = box_of(*frame.image, trix::Region::Upper);
    auto near = [](int seen, double edge, double by = 2.0) { return std::abs(seen - edge) <= by; };
    // The left tip is a sliver, covered only where it is a pixel thick: its
    // edges part by h / 2w per pixel.
    const double tip = 1.5 + 2 * w / h;
    for (const auto &[name, b] : {std::pair{"lower", lower}, std::pair{"upper", upper}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(near(b.x0, 0.05 * w, tip)) << b.x0;
        EXPECT_TRUE(near(b.x1 + 1, 0.95 * w)) << b.x1;
    }
    EXPECT_TRUE(near(lower.y0, 0.5 * h)) << lower.y0;
    EXPECT_TRUE(near(lower.y1 + 1, 0.95 * h)) << lower.y1;
    EXPECT_TRUE(near(upper.y0, 0.05 * h)) << upper.y0;
    EXPECT_TRUE(near(upper.y1 + 1, 0.5 * h)) << upper.y1;
}

INSTANTIATE_TEST_SUITE_P(NonSquare, Resize,
                         ::testing::Values(trix::Size{400, 200}, trix::Size{180, 320},
                                           trix::Size{333, 251}, trix::Size{250, 250}),
                         [](const auto &info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });
