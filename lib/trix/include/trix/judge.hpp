// What a correct "First Tri" window shows, and a verdict on a captured one.
//
// Every pixel is judged. Its centre decides what it may show: inside one
// triangle, that triangle's colour; outside both, the clear colour; within
// half a pixel of an outer edge (the band), the colour of either side; on
// the shared edge itself (odd heights only), either triangle's colour, never
// the background, so a crack at the split is wrong. A colour matches when
// every channel is within two steps of that channel's own precision.
#pragma once

#include "trix/image.hpp"
#include "trix/scene.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trix
{

enum class Region { Lower = 0, Upper = 1, Background = 2 };

const char *region_name(Region r); // "lower triangle", "upper triangle", "background"
Rgbf expected_colour(Region r);

// How far a channel may be from the exact value, in 0..1: 3/2^bits, as
// piglit's probes allow (±0.0117 at 8 bits).
std::array<double, 3> tolerance(const PixelFormat &format);
// Whether pixel (x, y) shows region r's colour within the tolerance.
bool matches(const Image &image, int x, int y, Region r);

// The first pixel that broke a rule.
struct FirstWrong {
    int x = -1, y = -1; // -1: none
    Rgb8 seen{};
};

// Pixels that may show one colour only.
struct RegionReport {
    Region region = Region::Background;
    Rgbf expected{};
    Rgb8 most_seen{};
    long most_seen_count = 0;
    long wrong = 0;
    long total = 0;
    long distinct = 0; // distinct colours seen (counted up to a few thousand)
    FirstWrong first;
};

struct Verdict {
    bool right = false;
    std::string cause_id; // stable, see below; empty when right
    std::string cause;    // plain words; empty when right
    int width = 0, height = 0;
    std::array<int, 3> bits{};         // per channel: red, green, blue
    std::array<double, 3> tolerance{}; // per channel, in 0..1
    std::array<RegionReport, 3> regions{};
    const RegionReport &region(Region r) const { return regions[static_cast<int>(r)]; }
    // The band along the outer edges: the colour of either side is right.
    struct {
        long wrong = 0, total = 0;
        FirstWrong first;
    } edges;
    // The pixels the shared edge touches or crosses: each must show one of
    // the two triangles' colours; `cracks` are those that show neither.
    struct {
        long cracks = 0, total = 0;
        FirstWrong first;
    } split;
    long wrong = 0;               // every wrong pixel, wherever it is
    std::vector<bool> wrong_mask; // per pixel, row-major; empty when none is wrong
};

// Cause ids:
//   too-small              a triangle covers no pixel away from the band (cannot judge)
//   program-not-in-effect  flat vertex colours or gradients cover a tenth of a triangle
//   nothing-drawn          no triangle colour anywhere, the triangles' places as the rest
//   first-param-missed     the lower triangle shows the upper one's colour
//   param-change-missed    the upper triangle shows the lower one's colour
//   misplaced              both colours show, partly out of place, shifted or scaled
//                          (e.g. a viewport left at an old size)
//   crack-at-split         most wrong pixels are beside the split and show neither triangle
//   wrong-background       the triangles are right, the background mostly is not
//   stray-pixels           under 1% of the window wrong, nothing above fits
//   wrong-pixels           anything else

// The judgement for one window size: the regions are worked out once, as
// spans per row, so a frame costs one pass over its pixels.
class Judge
{
  public:
    Judge(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    // A triangle or the background has no pixel that can be judged alone.
    bool too_small() const { return too_small_; }
    // The colours pixel (x, y) may show: bit 1 << Region for each.
    unsigned allowed(int x, int y) const;

    // An image of another size is judged by a Judge of its own size.
    Verdict operator()(const Image &image) const;

    struct Span {
        int x0, x1;          // [x0, x1)
        std::uint8_t allows; // bit 1 << Region for each colour that may show
    };

  private:
    int width_, height_;
    bool too_small_ = false;
    std::vector<Span> spans_;
    std::vector<int> row_start_;         // spans of row y: [row_start_[y], row_start_[y + 1])
    std::vector<std::uint8_t> by_split_; // per row: the shared edge touches it
};

// Judges with a Judge for the image's size, kept from the last call.
Verdict judge(const Image &image);

// The capture with wrong pixels in magenta and the rest dimmed.
Image mark_wrong(const Image &image, const Verdict &verdict);

// What a right window of that size shows, with the band (where more than one
// colour is right) in white, a colour the scene never has.
Image expected_image(int width, int height);
inline constexpr Rgb8 kBandMark{255, 255, 255};

// A multi-line report of the regions, for logs and test failures.
std::string describe(const Verdict &verdict);

} // namespace trix
