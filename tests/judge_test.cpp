// The judgement of a captured image, on images made here: what counts as
// right, and which cause each kind of wrong image is given.
#include <gtest/gtest.h>

#include "trix/judge.hpp"

#include <functional>

using trix::Image;
using trix::Region;
using trix::Rgb8;

namespace
{

const Rgb8 kLower{64, 255, 64}, kUpper{64, 0, 64}, kBack{77, 77, 77};

// What a correct renderer draws, pixel centres decide coverage.
Image scene(int w, int h, const std::function<Rgb8(Region, int, int)> &paint = nullptr)
{
    Image img;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Region r = trix::classify(x, y, w, h, 1e-9);
            Rgb8 c = r == Region::Lower ? kLower : r == Region::Upper ? kUpper : kBack;
            img.at(x, y) = paint ? paint(r, x, y) : c;
            if (paint && img.at(x, y) == Rgb8{1, 2, 3}) {
                img.at(x, y) = c; // "leave as drawn"
            }
        }
    }
    return img;
}

const Rgb8 kKeep{1, 2, 3};

struct Case {
    const char *name;
    std::function<Rgb8(Region, int, int)> paint;
    const char *cause; // empty: right
    friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

class Judge : public ::testing::TestWithParam<Case>
{
};

TEST_P(Judge, NamesTheCause)
{
    const auto &c = GetParam();
    for (auto [w, h] : {std::pair{250, 250}, std::pair{400, 200}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto v = trix::judge(scene(w, h, c.paint));
        if (!*c.cause) {
            EXPECT_TRUE(v.right) << trix::describe(v);
        } else {
            EXPECT_FALSE(v.right);
            EXPECT_NE(v.cause.find(c.cause), std::string::npos) << v.cause;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, Judge,
    ::testing::Values(Case{"Right", nullptr, ""},
                      Case{"OffByOneStep",
                           [](Region r, int, int) {
                               return r == Region::Lower ? Rgb8{63, 254, 65} : kKeep;
                           },
                           ""},
                      Case{"UpperShowsLowerColour",
                           [](Region r, int, int) { return r == Region::Upper ? kLower : kKeep; },
                           "did not apply the parameter change between the two triangles"},
                      Case{"LowerShowsUpperColour",
                           [](Region r, int, int) { return r == Region::Lower ? kUpper : kKeep; },
                           "the lower triangle shows the upper triangle's colour"},
                      Case{"Gradients",
                           [](Region r, int x, int y) {
                               return r == Region::Background ? kKeep
                                                              : Rgb8{static_cast<uint8_t>(x),
                                                                     static_cast<uint8_t>(y), 128};
                           },
                           "the fragment program was not in effect"},
                      Case{"FlatVertexColour",
                           [](Region r, int, int) {
                               return r == Region::Background ? kKeep : Rgb8{0, 0, 255};
                           },
                           "the fragment program was not in effect"},
                      Case{"OnlyBackground", [](Region, int, int) { return kBack; },
                           "only the background shows: nothing was drawn"},
                      Case{"WrongClearColour",
                           [](Region r, int, int) {
                               return r == Region::Background ? Rgb8{0, 0, 0} : kKeep;
                           },
                           "the background is not the clear colour"},
                      Case{"OnePixel",
                           [](Region, int x, int y) {
                               return x == 190 && y == 130 ? Rgb8{64, 200, 64} : kKeep;
                           },
                           "the lower triangle is wrong: at (190, 130)"}),
    [](const auto &info) { return info.param.name; });

TEST(Judge, CountsWrongPixelsPerRegionAndMarksThem)
{
    auto img = scene(250, 250, [](Region r, int x, int) {
        return r == Region::Upper && x < 100 ? kLower : kKeep;
    });
    auto v = trix::judge(img);
    ASSERT_FALSE(v.right);
    EXPECT_EQ(v.regions[0].wrong, 0);
    EXPECT_GT(v.regions[1].wrong, 0);
    EXPECT_LT(v.regions[1].wrong, v.regions[1].total);
    EXPECT_EQ(v.regions[2].wrong, 0);
    auto marked = trix::mark_wrong(img, v);
    long magenta = 0;
    for (auto p : marked.pixels) {
        magenta += p == Rgb8{255, 0, 255};
    }
    EXPECT_EQ(magenta, v.regions[1].wrong);
}

TEST(Judge, ToleranceFollowsTheWindowsPrecision)
{
    EXPECT_NEAR(trix::tolerance_for_bits(8), 2.0 / 255, 1e-12);
    EXPECT_NEAR(trix::tolerance_for_bits(5), 2.0 / 31, 1e-12);
    // Off by three 8-bit steps: wrong at 8 bits, right in a 5-bit window.
    auto img = scene(250, 250, [](Region r, int, int) {
        return r == Region::Lower ? Rgb8{67, 252, 67} : kKeep;
    });
    EXPECT_FALSE(trix::judge(img).right);
    img.bits = 5;
    EXPECT_TRUE(trix::judge(img).right) << trix::describe(trix::judge(img));
}

TEST(Judge, RefusesAWindowTooSmallToShowTheTriangles)
{
    auto v = trix::judge(scene(4, 4));
    EXPECT_FALSE(v.right);
    EXPECT_NE(v.cause.find("too small"), std::string::npos) << v.cause;
}

TEST(Classify, EdgesAreLeftOutAndRegionsFollowTheView)
{
    // 250 x 250: the shared edge is the row boundary at y = 125.
    EXPECT_EQ(trix::classify(200, 124, 250, 250), Region::Edge);
    EXPECT_EQ(trix::classify(200, 125, 250, 250), Region::Edge);
    EXPECT_EQ(trix::classify(200, 123, 250, 250), Region::Upper);
    EXPECT_EQ(trix::classify(200, 126, 250, 250), Region::Lower);
    EXPECT_EQ(trix::classify(5, 5, 250, 250), Region::Background);
    // The right edge sits at 95% of the width.
    EXPECT_EQ(trix::classify(378, 120, 400, 250), Region::Upper);
    EXPECT_EQ(trix::classify(381, 120, 400, 250), Region::Background);
}

} // namespace
