// The judgement of a captured image, on images made here: what counts as
// right, and which cause each kind of wrong image is given.
#include <gtest/gtest.h>

#include "trix/judge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

using trix::Image;
using trix::PixelFormat;
using trix::Region;
using trix::Rgb8;

namespace
{

const PixelFormat k888, k565{{0xf800, 0x07e0, 0x001f}}, k101010{{0x3ff00000, 0xffc00, 0x3ff}};

// What a correct renderer covers: the pixels whose centre is inside, those
// on the split going to `on_split` (llvmpipe gives them to the upper
// triangle, softpipe to the lower). Worked out here, apart from the judge.
Region truth(int w, int h, int x, int y, Region on_split = Region::Lower)
{
    double px = x + 0.5, py = h - y - 0.5; // y up
    double v[3][2];
    for (int i = 0; i < 3; ++i) {
        v[i][0] = (trix::scene::outline[i].x + 1) / 2 * w;
        v[i][1] = (trix::scene::outline[i].y + 1) / 2 * h;
    }
    for (int i = 0; i < 3; ++i) {
        const double *a = v[i], *b = v[(i + 1) % 3];
        if ((b[0] - a[0]) * (py - a[1]) - (b[1] - a[1]) * (px - a[0]) < 0) {
            return Region::Background;
        }
    }
    return py > h / 2.0 ? Region::Upper : py < h / 2.0 ? Region::Lower : on_split;
}

std::uint32_t native(const PixelFormat &f, Region r)
{
    auto c = trix::expected_colour(r);
    auto q = [&](double v, int ch) {
        return static_cast<std::uint32_t>(std::lround(v * f.max(ch)));
    };
    return f.pack(q(c.r, 0), q(c.g, 1), q(c.b, 2));
}

Image render(int w, int h, const PixelFormat &f = k888, Region on_split = Region::Lower)
{
    Image img = Image::rgb8(w, h);
    img.format = f;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.native(x, y) = native(f, truth(w, h, x, y, on_split));
        }
    }
    return img;
}

// Every pixel, with the region a correct renderer gives it.
void paint(Image &img, const std::function<void(Region, int, int)> &each)
{
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            each(truth(img.width, img.height, x, y), x, y);
        }
    }
}

// Every channel of every pixel moved by `steps` of its own precision from
// the exact scene value it was rounded from, across it: a value rounded up
// goes down, so that two steps stay within two steps of the exact value.
void off_by(Image &img, int steps)
{
    const auto &f = img.format;
    const double values[] = {0.0, 0.25, 0.3, 1.0}; // every channel of the scene's colours
    for (auto &p : img.pixels) {
        std::uint32_t raw[3];
        for (int c = 0; c < 3; ++c) {
            raw[c] = f.raw(p, c);
            const double max = f.max(c);
            double exact = raw[c];
            for (double v : values) {
                if (std::abs(v * max - raw[c]) <= 0.5) {
                    exact = v * max;
                }
            }
            const bool down = raw[c] > exact || (raw[c] == exact && raw[c] * 2 > f.max(c));
            raw[c] = down ? raw[c] - steps : raw[c] + steps;
        }
        p = f.pack(raw[0], raw[1], raw[2]);
    }
}

struct Size {
    int w, h;
};

struct Case {
    const char *name;
    std::function<Image(int w, int h)> make;
    const char *cause_id; // empty: right
    const char *cause = "";
    std::vector<Size> sizes = {{250, 250}, {400, 200}, {180, 320}, {333, 251}};
    friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

// A right image with the pixels of some regions repainted.
std::function<Image(int, int)> repaint(std::vector<Region> regions, Rgb8 colour)
{
    return [=](int w, int h) {
        Image img = render(w, h);
        paint(img, [&](Region at, int x, int y) {
            if (std::find(regions.begin(), regions.end(), at) != regions.end()) {
                img.set(x, y, colour);
            }
        });
        return img;
    };
}

std::function<Image(int, int)> off(const PixelFormat &f, int steps)
{
    return [=](int w, int h) {
        Image img = render(w, h, f);
        off_by(img, steps);
        return img;
    };
}

const Rgb8 kLowerColour{64, 255, 64}, kUpperColour{64, 0, 64}, kClearColour{77, 77, 77};

// A right image with each pixel taken from where `from` says, the clear
// colour where that is outside the window.
std::function<Image(int, int)>
moved(const std::function<std::pair<double, double>(double, double, int, int)> &from)
{
    return [=](int w, int h) {
        Image right = render(w, h), img = render(w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                auto [sx, sy] = from(x, y, w, h);
                const int ix = static_cast<int>(std::floor(sx)),
                          iy = static_cast<int>(std::floor(sy));
                img.native(x, y) = ix >= 0 && iy >= 0 && ix < w && iy < h
                                       ? right.native(ix, iy)
                                       : native(k888, Region::Background);
            }
        }
        return img;
    };
}

// Every channel of every pixel moved at random by up to `steps` either way.
std::function<Image(int, int)> noisy(int steps)
{
    return [=](int w, int h) {
        Image img = render(w, h);
        std::uint32_t seed = 12345;
        const auto &f = img.format;
        for (auto &p : img.pixels) {
            std::uint32_t raw[3];
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1103515245 + 12345;
                const int d = static_cast<int>((seed >> 16) % (2 * steps + 1)) - steps;
                raw[c] = static_cast<std::uint32_t>(
                    std::clamp(static_cast<int>(f.raw(p, c)) + d, 0, static_cast<int>(f.max(c))));
            }
            p = f.pack(raw[0], raw[1], raw[2]);
        }
        return img;
    };
}

class Judgement : public ::testing::TestWithParam<Case>
{
};

TEST_P(Judgement, GivesTheCause)
{
    const auto &c = GetParam();
    for (auto [w, h] : c.sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Image img = c.make(w, h);
        auto v = trix::judge(img);
        EXPECT_EQ(v.right, !*c.cause_id) << trix::describe(v);
        EXPECT_EQ(v.cause_id, c.cause_id) << trix::describe(v);
        EXPECT_NE(v.cause.find(c.cause), std::string::npos) << v.cause;
        EXPECT_EQ(v.wrong == 0, v.right || v.cause_id == "too-small");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, Judgement,
    ::testing::Values(
        Case{"Right", [](int w, int h) { return render(w, h); }, ""},
        Case{"RightWithTheSplitLineUpper",
             [](int w, int h) { return render(w, h, k888, Region::Upper); }, ""},
        Case{"RightAtWindowSizesOfAllShapes",
             [](int w, int h) { return render(w, h); },
             "",
             "",
             {{300, 300}, {251, 251}, {99, 77}, {37, 513}, {1001, 7}, {640, 481}}},
        Case{"OffByTwoStepsAt8Bits", off(k888, 2), ""},
        Case{"OffByThreeStepsAt8Bits", off(k888, 3), "wrong-pixels"},
        Case{"OffByTwoStepsAt565", off(k565, 2), ""},
        Case{"OffByThreeStepsAt565", off(k565, 3), "wrong-pixels"},
        Case{"OffByTwoStepsAt10Bits", off(k101010, 2), ""},
        Case{"OffByThreeStepsAt10Bits", off(k101010, 3), "wrong-pixels"},
        // Geometry a pixel or two off is misplaced, not stray pixels.
        Case{"ShiftedDownOnePixel",
             moved([](double x, double y, int, int) { return std::pair{x, y - 1}; }), "misplaced",
             "where x"},
        Case{"ScaledUpTwoPercent",
             moved([](double x, double y, int w, int h) {
                 return std::pair{w / 2.0 + (x + 0.5 - w / 2.0) / 1.02,
                                  h / 2.0 + (y + 0.5 - h / 2.0) / 1.02};
             }),
             "misplaced", "where x"},
        // The same image as the two values applied the other way round: the
        // boxes seen are not quoted as the right ones.
        Case{"MirroredInY",
             moved([](double x, double y, int, int h) { return std::pair{x, h - 1 - y}; }),
             "misplaced", "colours are swapped"},
        // One tile of a tiling renderer missed the change.
        Case{"OneTileMissedTheChange",
             [](int w, int h) {
                 Image img = render(w, h);
                 const int x0 = w / 2, y0 = h / 4 - 16;
                 paint(img, [&](Region r, int x, int y) {
                     if (r == Region::Upper && x >= x0 && x < x0 + 64 && y >= y0 && y < y0 + 64) {
                         img.set(x, y, kLowerColour);
                     }
                 });
                 return img;
             },
             "param-change-missed", "part of the upper triangle shows the lower",
             {{250, 250}, {400, 200}, {333, 251}}},
        // Noise of three steps: the program was in effect, the colours are off.
        Case{"NoiseOfThreeSteps", noisy(3), "wrong-pixels", "off by a little"},
        Case{"CrackAtTheSplit",
             [](int w, int h) {
                 Image img = render(w, h);
                 // The row the shared edge touches from below (or crosses).
                 paint(img, [&](Region r, int x, int y) {
                     if (r != Region::Background && y == h / 2) {
                         img.set(x, y, kClearColour);
                     }
                 });
                 return img;
             },
             "crack-at-split", "beside the shared edge show neither triangle's colour"},
        Case{"OneStrayRedPixel",
             [](int w, int h) {
                 Image img = render(w, h);
                 img.set(w * 3 / 4, h * 13 / 25, Rgb8{255, 0, 0});
                 return img;
             },
             "stray-pixels", "1 stray pixel: the first at ("},
        Case{"Gradients",
             [](int w, int h) {
                 Image img = render(w, h);
                 paint(img, [&](Region r, int x, int y) {
                     if (r != Region::Background) {
                         img.set(x, y, Rgb8{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 128});
                     }
                 });
                 return img;
             },
             "program-not-in-effect", "the fragment program was not in effect"},
        Case{"VertexColourBlend",
             [](int w, int h) {
                 Image img = render(w, h);
                 paint(img, [&](Region r, int x, int y) {
                     if (r == Region::Upper) {
                         auto t = static_cast<uint8_t>(255 * x / w);
                         img.set(x, y, Rgb8{t, static_cast<uint8_t>(255 - t), 0});
                     }
                 });
                 return img;
             },
             "program-not-in-effect", "in the upper triangle"},
        Case{"FlatVertexColour", repaint({Region::Upper}, Rgb8{0, 0, 255}),
             "program-not-in-effect"},
        Case{"UpperShowsLowerColour", repaint({Region::Upper}, kLowerColour), "param-change-missed",
             "did not apply the parameter change between the two triangles"},
        Case{"LowerShowsUpperColour", repaint({Region::Lower}, kUpperColour), "first-param-missed",
             "the lower triangle shows the upper triangle's colour"},
        Case{"OnlyBackground", repaint({Region::Lower, Region::Upper}, kClearColour),
             "nothing-drawn", "only the background shows"},
        Case{"WrongClearColour", repaint({Region::Background}, Rgb8{0, 0, 0}), "wrong-background",
             "the background is not the clear colour"},
        Case{"ViewportLeftAtTheOldSize",
             [](int w, int h) {
                 // What a window resized from 250x250 shows when the viewport stays: the old
                 // image in the bottom-left corner, the rest cleared.
                 Image img = render(w, h);
                 paint(img, [&](Region, int x, int y) { img.set(x, y, kClearColour); });
                 Image old = render(250, 250);
                 for (int y = 0; y < 250 && y < h; ++y) {
                     for (int x = 0; x < 250 && x < w; ++x) {
                         img.native(x, h - 250 + y) = old.native(x, y);
                     }
                 }
                 return img;
             },
             "misplaced",
             "a viewport left at an old size",
             {{400, 300}, {500, 500}, {260, 250}}},
        Case{"StripeOfOneWrongColour",
             [](int w, int h) {
                 // Neither a vertex colour nor a gradient, and nothing out of place.
                 Image img = render(w, h);
                 for (int y = h * 2 / 5; y < h * 4 / 5; ++y) {
                     for (int x = 0; x < w; ++x) {
                         img.set(x, y, Rgb8{200, 30, 30});
                     }
                 }
                 return img;
             },
             "wrong-pixels", "pixels are wrong, most in the lower triangle"},
        Case{"TooSmall",
             [](int w, int h) { return render(w, h); },
             "too-small",
             "too small",
             {{1, 1}, {3, 3}, {250, 2}, {2, 250}}}),
    [](const auto &info) { return info.param.name; });

TEST(Judgement, ReportsTheStrayPixelAndMarksItAlone)
{
    Image img = render(250, 250);
    img.set(190, 130, Rgb8{255, 0, 0});
    auto v = trix::judge(img);
    EXPECT_EQ(v.cause, "1 stray pixel: the first at (190, 130), expected (0.25, 1.00, 0.25), seen "
                       "(1.00, 0.00, 0.00) #ff0000");
    EXPECT_EQ(v.region(Region::Lower).wrong, 1);
    EXPECT_EQ(v.region(Region::Lower).first.x, 190);
    EXPECT_EQ(v.region(Region::Lower).first.y, 130);
    auto marked = trix::mark_wrong(img, v);
    long magenta = 0;
    for (int y = 0; y < marked.height; ++y) {
        for (int x = 0; x < marked.width; ++x) {
            magenta += marked.at(x, y) == Rgb8{255, 0, 255};
        }
    }
    EXPECT_EQ(magenta, 1);
    EXPECT_EQ(marked.at(190, 130), (Rgb8{255, 0, 255}));
}

// piglit's probes' tolerance, 3/2^bits of each channel: a verdict here and
// piglit's agree on the same pixels.
TEST(Judgement, ToleranceIsPiglits)
{
    struct {
        PixelFormat format;
        std::array<int, 3> bits;
    } formats[] = {{k888, {8, 8, 8}}, {k565, {5, 6, 5}}, {k101010, {10, 10, 10}}};
    for (const auto &f : formats) {
        auto v = trix::judge(render(250, 250, f.format));
        EXPECT_TRUE(v.right) << trix::describe(v);
        EXPECT_EQ(v.bits, f.bits);
        for (int c = 0; c < 3; ++c) {
            EXPECT_DOUBLE_EQ(v.tolerance[c], 3.0 / (1 << f.bits[c]));
        }
    }
    EXPECT_NE(trix::describe(trix::judge(render(250, 250, k565)))
                  .find("5/6/5 bits per channel, "
                        "tolerance "
                        "±0.0938/±0.0469/±0.0938"),
              std::string::npos);
}

// Centred on the exact value: the background's 0.3 is 76.5 at 8 bits, and
// 3/256 of 255 is 2.99, so 74 to 79 are within it and 73 and 80 are not.
TEST(Judgement, ToleranceIsCentredOnTheExactValue)
{
    for (auto [grey, right] : {std::pair{73, false}, {74, true}, {79, true}, {80, false}}) {
        const auto g = static_cast<std::uint8_t>(grey);
        auto v = trix::judge(repaint({Region::Background}, Rgb8{g, g, g})(250, 250));
        EXPECT_EQ(v.right, right) << grey << ": " << trix::describe(v);
    }
}

// Every colour two 8-bit steps from its rounded value (0.25 is 63.75: 66),
// as a driver that rounds differently draws it, is right by piglit's probes
// and here; one step further is not.
TEST(Judgement, TwoStepsFromTheRoundedValueAreRight)
{
    struct {
        Rgb8 lower, upper, clear;
        bool right;
    } cases[] = {{{66, 253, 66}, {66, 2, 66}, {79, 79, 79}, true},
                 {{62, 253, 62}, {62, 2, 62}, {74, 74, 74}, true},
                 {{67, 253, 67}, {67, 2, 67}, {79, 79, 79}, false},
                 {{66, 252, 66}, {66, 3, 66}, {80, 80, 80}, false}};
    for (const auto &c : cases) {
        Image img = render(250, 250);
        paint(img, [&](Region at, int x, int y) {
            img.set(x, y, at == Region::Lower ? c.lower : at == Region::Upper ? c.upper : c.clear);
        });
        auto v = trix::judge(img);
        EXPECT_EQ(v.right, c.right) << c.lower.str() << ": " << trix::describe(v);
        if (!c.right) {
            EXPECT_EQ(v.cause_id, "wrong-pixels") << trix::describe(v);
        }
    }
}

// A right capture is the expected image wherever the band does not allow
// more than one colour; and the band is only a thin line along the edges.
TEST(ExpectedImageMade, IsARightRenderOutsideTheMarkedBand)
{
    for (auto [w, h] : {Size{250, 250}, Size{333, 251}, Size{180, 320}, Size{1001, 7}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto expected = trix::expected_image(w, h);
        auto right = render(w, h);
        long band = 0, differ = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (expected.at(x, y) == trix::kBandMark) {
                    ++band;
                } else {
                    differ += expected.at(x, y) != right.at(x, y);
                }
            }
        }
        EXPECT_EQ(differ, 0);
        EXPECT_GT(band, 0);
        EXPECT_LT(band, 3 * (w + h) + w); // about a pixel along the outline and the split
        EXPECT_TRUE(trix::judge(expected).wrong > 0) << "the band must not be a colour the "
                                                        "scene has";
    }
}

TEST(NativeImage, RowsFromXGetImageKeepTheNativeValues)
{
    // 3 pixels a row, rows padded to 16 bytes, as XGetImage may give them.
    struct Layout {
        int bpp;
        bool lsb;
        PixelFormat format;
    } layouts[] = {{32, true, k888}, {32, false, k888}, {16, true, k565}, {24, false, k888}};
    for (const auto &l : layouts) {
        SCOPED_TRACE(std::to_string(l.bpp) + (l.lsb ? " lsb" : " msb"));
        const std::uint32_t values[2][3] = {{l.format.pack(1, 2, 3), l.format.pack(31, 0, 17), 0},
                                            {l.format.all(), l.format.pack(4, 5, 6), 7}};
        char data[2 * 16] = {};
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                const int n = l.bpp / 8;
                for (int i = 0; i < n; ++i) {
                    data[16 * y + n * x + (l.lsb ? i : n - 1 - i)] =
                        static_cast<char>(values[y][x] >> (8 * i));
                }
            }
        }
        Image img = trix::image_from_rows(3, 2, l.format, l.bpp, 16, data, l.lsb);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                EXPECT_EQ(img.native(x, y), values[y][x]) << x << "," << y;
            }
        }
    }
    EXPECT_THROW(trix::image_from_rows(3, 2, k888, 8, 16, "", true), std::runtime_error);
}

// libpng reads back what was written, at 8 bits per channel, whatever the
// window's format and whatever the settings.
TEST(NativeImage, PngHoldsTheColoursAt8Bits)
{
    const struct {
        const char *name;
        PixelFormat format;
        trix::PngSettings settings;
    } cases[] = {{"888", k888, trix::kPngFast},
                 {"565", k565, trix::kPngFast},
                 {"101010", k101010, trix::kPngFast},
                 {"888-libpng-defaults", k888, {6, 0xf8}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every value each channel can have (1200 pixels, at most 1024 values).
        Image img = Image::rgb8(40, 30);
        img.format = c.format;
        const auto &f = c.format;
        for (std::uint32_t i = 0; i < img.pixels.size(); ++i) {
            img.pixels[i] =
                f.pack(i % (f.max(0) + 1), (i + 1) % (f.max(1) + 1), (i + 2) % (f.max(2) + 1));
        }
        const std::string png = std::string(TRI_ARTIFACT_DIR) + "/judge-test-" + c.name + ".png";
        trix::write_png(img, png, c.settings);
        Image back = trix::read_png(png);
        ASSERT_EQ(back.width, 40);
        ASSERT_EQ(back.height, 30);
        EXPECT_EQ(back.format, k888);
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 40; ++x) {
                ASSERT_EQ(back.at(x, y), img.at(x, y)) << x << "," << y;
            }
        }
        std::remove(png.c_str());
    }
}

} // namespace
