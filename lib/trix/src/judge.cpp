#include "trix/judge.hpp"

#include "trix/outcome.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace trix
{

namespace
{

constexpr unsigned kL = 1u << static_cast<int>(Region::Lower);
constexpr unsigned kU = 1u << static_cast<int>(Region::Upper);
constexpr unsigned kB = 1u << static_cast<int>(Region::Background);
constexpr unsigned kVertex = 8; // one of the vertex colours, for the causes

// Half a pixel: rasterisation may move an edge by its subpixel precision (at
// least 1/16 pixel), so only a pixel whose centre is that close can go either way.
constexpr double kBand = 0.5;

struct P {
    double x, y;
};

P to_window(scene::Point p, int w, int h)
{
    using namespace scene;
    return {(p.x - view_left) / (view_right - view_left) * w,
            (p.y - view_bottom) / (view_top - view_bottom) * h};
}

double segment_distance(P p, P a, P b)
{
    double dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(a.x + t * dx - p.x, a.y + t * dy - p.y);
}

// The scene in window pixels (y up, as OpenGL has it).
struct Geometry {
    P v[3];         // the outline, counter-clockwise
    double split_y; // the shared edge is horizontal

    Geometry(int w, int h)
    {
        for (int i = 0; i < 3; ++i) {
            v[i] = to_window(scene::outline[i], w, h);
        }
        split_y = to_window(scene::split[0], w, h).y;
    }

    // Signed distance from p to the line of edge i, positive inside.
    double line_distance(int i, P p) const
    {
        P a = v[i], b = v[(i + 1) % 3];
        return ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) /
               std::hypot(b.x - a.x, b.y - a.y);
    }

    unsigned allows(P p) const
    {
        double inside = 1e300;
        for (int i = 0; i < 3; ++i) {
            inside = std::min(inside, line_distance(i, p));
        }
        double depth = inside;
        if (inside < 0) {
            depth = 1e300;
            for (int i = 0; i < 3; ++i) {
                depth = std::min(depth, segment_distance(p, v[i], v[(i + 1) % 3]));
            }
            depth = -depth;
        }
        // Pixel centres are half a pixel from the split or on it.
        double s = p.y - split_y;
        unsigned side = s > 0.25 ? kU : s < -0.25 ? kL : kL | kU;
        return depth >= kBand ? side : depth <= -kBand ? kB : side | kB;
    }
};

std::string fmt(Rgbf c)
{
    char buf[48];
    snprintf(buf, sizeof buf, "(%.2f, %.2f, %.2f)", c.r, c.g, c.b);
    return buf;
}

std::string allowed_text(unsigned allows)
{
    if (allows == kL || allows == kU || allows == kB) {
        int r = allows == kL ? 0 : allows == kU ? 1 : 2;
        return fmt(expected_colour(static_cast<Region>(r)));
    }
    std::string s;
    for (int r = 0; r < 3; ++r) {
        if (allows & (1u << r)) {
            s += (s.empty() ? "" : " or ") + fmt(expected_colour(static_cast<Region>(r)));
        }
    }
    return s;
}

std::string at_text(const FirstWrong &f)
{
    return "(" + std::to_string(f.x) + ", " + std::to_string(f.y) + ")";
}

// Counts of colours in native values, small and bounded: a flat region has a
// handful; a gradient stops being counted past kSlots / 2 colours.
class Histogram
{
  public:
    // True if v was not seen before (and could be kept).
    bool add(std::uint32_t v, long n)
    {
        std::uint32_t i = (v * 2654435761u) >> (32 - kBits);
        while (count_[i]) {
            if (key_[i] == v) {
                count_[i] += n;
                return false;
            }
            i = (i + 1) & (kSlots - 1);
        }
        if (used_ >= kSlots / 2) {
            return false;
        }
        key_[i] = v;
        count_[i] = n;
        ++used_;
        return true;
    }
    long distinct() const { return used_; }
    std::pair<std::uint32_t, long> most() const
    {
        std::pair<std::uint32_t, long> best{0, 0};
        for (int i = 0; i < kSlots; ++i) {
            if (count_[i] > best.second) {
                best = {key_[i], count_[i]};
            }
        }
        return best;
    }

  private:
    static constexpr int kBits = 10, kSlots = 1 << kBits;
    std::uint32_t key_[kSlots];
    long count_[kSlots] = {};
    long used_ = 0;
};

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
    void add(int xa, int xb, int y)
    {
        x0 = std::min(x0, xa);
        x1 = std::max(x1, xb);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
};

// What one colour region saw, for the causes.
struct Seen {
    long shows[3] = {}; // pixels of each scene colour
    long vertex = 0;    // pixels in a blend of the vertex colours
    long distinct_wrong = 0;
    long near_wrong = 0; // wrong pixels within kNearSteps of the region's colour
};

// What the pixel pass gathered for the classifier, beside the verdict's own
// counts.
struct Evidence {
    Seen seen[3];
    Box box[2];            // of runs of two or more pixels in each triangle's colour
    long anywhere[2] = {}; // pixels in each triangle's colour, wherever they are
    long displaced = 0;    // pixels in a triangle's colour where that colour is wrong
    Box stray_box[2];      // of those pixels, for each triangle's colour
    FirstWrong first;      // the first wrong pixel anywhere
    unsigned first_allows = 0;
    std::uint32_t most[3] = {}; // each region's most seen value
};

// The classifier's thresholds. Each is a share of a count, part/whole.
struct Share {
    long num, den;
};
bool at_least(long part, long whole, Share s)
{
    return part * s.den >= whole * s.num;
}

// The fragment program was not in effect when a tenth of a triangle shows
// the vertex colours (flat shading without the program) or, with at least
// kGradientColours wrong colours in it, a tenth is wrong: no edge rule or
// stray pixel comes near a tenth, while a program missing for the whole
// triangle gives all of it.
constexpr Share kNotInEffect{1, 10};
// A flat wrong colour, and the few an edge blends, stay well under this
// many distinct colours; smooth shading across a triangle gives hundreds.
constexpr long kGradientColours = 16;
// A parameter value missed colours the whole triangle in the other's colour;
// half of it leaves room for a partial draw and the edges, and no other fault
// paints half a triangle in exactly the other triangle's colour.
constexpr Share kOtherColour{1, 2};
// The triangles' colours where they do not belong, over 1/500 of the
// triangles' pixels (about 50 at 250x250, two rows of a shifted edge): more
// than the odd stray pixel, less than any real shift or scale shows.
constexpr Share kDisplaced{1, 500};
// The bounding box of each triangle's colour may be off by this many pixels
// at an edge (the band, and a rasteriser's fill rule) and still be in place.
constexpr double kEdgeSlack = 2;
// A crack: at least half of the wrong pixels are beside the split and show
// neither triangle's colour; fewer, and something else is the fault.
constexpr Share kCrack{1, 2};
// The background is wrong when at least half of it is; the triangles being
// right too, the clear colour was not the one cleared to.
constexpr Share kWrongBackground{1, 2};
// Under 1/100 of the window wrong, and nothing above fits: stray pixels.
constexpr Share kStray{1, 100};
// "only the background shows": at least half the background region is the
// clear colour; else the window shows something else entirely.
constexpr Share kClearShows{1, 2};
// Distinct colours are counted up to this many (the histogram's limit).
constexpr long kCountedColours = 512;
// A channel this many steps (at the pixel's own precision) from the exact
// colour is still the scene's colour, imprecisely: noise, dithering or lost
// precision. The vertex colours lie far further off, in a whole channel.
constexpr int kNearSteps = 8;
// Imprecise rather than anything else: at least half the wrong pixels are
// near their colour.
constexpr Share kNearly{1, 2};
// A patch of the other triangle's colour is at least this many pixels each
// way, and fills at least this share of its box.
constexpr int kPatchSide = 3;
constexpr Share kDense{1, 2};
// Misplaced geometry: at least a third of the wrong pixels are a triangle's
// colour where it does not belong. A shift or scale by a pixel covers about
// as many pixels beyond one edge as it leaves bare within another, so about
// half; a stray pixel, a crack or a missing edge is another colour.
constexpr Share kMostlyDisplaced{1, 3};

// The cause of a wrong image: the first of these that fits what was seen.
// Sets v.cause_id and v.cause.
void classify(Verdict &v, const Evidence &e, int width, int height)
{
    const auto &seen = e.seen;
    const auto &box = e.box;
    const auto &anywhere = e.anywhere;
    const auto &most = e.most;
    const auto &lower = v.regions[0], &upper = v.regions[1], &back = v.regions[2];
    const long pixels = static_cast<long>(width) * height;
    auto not_in_effect = [&](int r) {
        const auto &rep = v.regions[r];
        // Many colours near the right one are noise, not a missing program.
        return at_least(seen[r].vertex, rep.total, kNotInEffect) ||
               (seen[r].distinct_wrong >= kGradientColours &&
                at_least(rep.wrong, rep.total, kNotInEffect) &&
                !at_least(seen[r].near_wrong, rep.wrong, kNearly));
    };
    // Where the triangles are, in window pixels, with an allowance at the
    // tips, which are a pixel thick only some way from the vertex.
    auto placed = [&](int t) {
        const Box &b = box[t];
        const double w = width, h = height;
        const double tip_x = kEdgeSlack + 2 * w / h, tip_y = kEdgeSlack + 2 * h / w;
        const double top = t == 0 ? 0.5 * h : 0.05 * h, bottom = t == 0 ? 0.95 * h : 0.5 * h;
        auto near = [](double seen, double want, double by) {
            return std::fabs(seen - want) <= by;
        };
        return !b.empty() && near(b.x0, 0.05 * w, tip_x) && near(b.x1 + 1, 0.95 * w, kEdgeSlack) &&
               near(b.y0, top, t == 1 ? tip_y : kEdgeSlack) &&
               near(b.y1 + 1, bottom, t == 0 ? tip_y : kEdgeSlack);
    };
    auto box_text = [](const Box &b) {
        char t[64];
        snprintf(t, sizeof t, "x %d..%d, y %d..%d", b.x0, b.x1, b.y0, b.y1);
        return std::string(t);
    };
    // Where each triangle's colour belongs, in window pixels, y down.
    auto right_box = [&](int t) {
        char t2[64];
        snprintf(t2, sizeof t2, "x %.0f..%.0f, y %.0f..%.0f", 0.05 * width, 0.95 * width - 1,
                 t == 0 ? 0.5 * height : 0.05 * height,
                 t == 0 ? 0.95 * height - 1 : 0.5 * height - 1);
        return std::string(t2);
    };
    const long near_wrong = seen[0].near_wrong + seen[1].near_wrong + seen[2].near_wrong;
    // A patch, not a line along an edge: a shifted edge leaves a strip a
    // pixel high; a tile or bin of the renderer fills most of its box.
    auto dense = [](const Box &b, long count) {
        const long w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1;
        return !b.empty() && w >= kPatchSide && h >= kPatchSide && at_least(count, w * h, kDense);
    };
    char buf[768];
    if (not_in_effect(0) || not_in_effect(1)) {
        const RegionReport &bad = not_in_effect(0) ? lower : upper;
        v.cause_id = cause::program_not_in_effect;
        snprintf(buf, sizeof buf,
                 "vertex colours or gradients show in the %s (%ld of %ld pixels wrong, %ld%s "
                 "colours): the fragment program was not in effect",
                 region_name(bad.region), bad.wrong, bad.total, bad.distinct,
                 bad.distinct >= kCountedColours ? " or more" : "");
        v.cause = buf;
    } else if (anywhere[0] == 0 && anywhere[1] == 0 && most[0] == most[2] && most[1] == most[2]) {
        // No triangle colour, and the triangles' places look like the rest.
        v.cause_id = cause::nothing_drawn;
        v.cause = at_least(seen[2].shows[2], back.total, kClearShows)
                      ? "only the background shows: nothing was drawn"
                      : "nothing was drawn: the whole window shows mostly " + back.most_seen.str();
    } else if (at_least(seen[0].shows[1], lower.total, kOtherColour) &&
               at_least(seen[1].shows[1], upper.total, kOtherColour)) {
        v.cause_id = cause::first_param_missed;
        v.cause = "the lower triangle shows the upper triangle's colour: the first parameter value "
                  "was not in effect for the lower triangle";
    } else if (at_least(seen[1].shows[0], upper.total, kOtherColour) &&
               at_least(seen[0].shows[0], lower.total, kOtherColour)) {
        v.cause_id = cause::param_change_missed;
        v.cause =
            "the upper triangle shows the lower triangle's colour: the renderer did not apply "
            "the parameter change between the two triangles";
    } else if (at_least(seen[0].shows[1], lower.total, kOtherColour) &&
               at_least(seen[1].shows[0], upper.total, kOtherColour)) {
        // Each triangle in the other's colour: the same image either way.
        v.cause_id = cause::misplaced;
        v.cause = "the triangles' colours are swapped: the lower triangle's colour covers " +
                  box_text(box[0]) + " where " + right_box(0) +
                  " is right, and the upper's covers " + box_text(box[1]) + " where " +
                  right_box(1) +
                  " is right: the scene is mirrored in y, or the two parameter values were "
                  "applied the other way round";
    } else if (placed(1) && dense(e.stray_box[0], seen[1].shows[0]) &&
               at_least(seen[1].shows[0], upper.total, kDisplaced) &&
               at_least(seen[1].shows[0], e.displaced, kMostlyDisplaced)) {
        // Part of the upper triangle in the lower one's colour, the triangles
        // in place: the change was missed there (a tile or bin of a renderer).
        v.cause_id = cause::param_change_missed;
        snprintf(buf, sizeof buf,
                 "part of the upper triangle shows the lower triangle's colour (%ld of %ld "
                 "pixels, within %s): the renderer did not apply the parameter change there",
                 seen[1].shows[0], upper.total, box_text(e.stray_box[0]).c_str());
        v.cause = buf;
    } else if (placed(0) && dense(e.stray_box[1], seen[0].shows[1]) &&
               at_least(seen[0].shows[1], lower.total, kDisplaced) &&
               at_least(seen[0].shows[1], e.displaced, kMostlyDisplaced)) {
        v.cause_id = cause::first_param_missed;
        snprintf(buf, sizeof buf,
                 "part of the lower triangle shows the upper triangle's colour (%ld of %ld "
                 "pixels, within %s): the first parameter value was not in effect there",
                 seen[0].shows[1], lower.total, box_text(e.stray_box[1]).c_str());
        v.cause = buf;
    } else if (anywhere[0] && anywhere[1] &&
               at_least(e.displaced, lower.total + upper.total, kDisplaced) &&
               (!placed(0) || !placed(1) || at_least(e.displaced, v.wrong, kMostlyDisplaced))) {
        // The colours are out of place, not merely missing: the triangles do
        // not span what they should, or lie a pixel or two off along an edge.
        v.cause_id = cause::misplaced;
        v.cause = "the triangles are misplaced or mis-scaled in the " + std::to_string(width) +
                  "x" + std::to_string(height) + " window: the lower triangle's colour covers " +
                  box_text(box[0]) + " where " + right_box(0) + " is right, the upper's covers " +
                  box_text(box[1]) + " where " + right_box(1) + " is right (" +
                  std::to_string(e.displaced) +
                  " pixels show a triangle's colour where it does not belong; a viewport left "
                  "at an old size shows so)";
    } else if (v.split.cracks > 0 && at_least(v.split.cracks, v.wrong, kCrack)) {
        v.cause_id = cause::crack_at_split;
        snprintf(buf, sizeof buf,
                 "a crack at the split: %ld pixels beside the shared edge show neither triangle's "
                 "colour, the first at %s: seen %s",
                 v.split.cracks, at_text(v.split.first).c_str(), v.split.first.seen.str().c_str());
        v.cause = buf;
    } else if (lower.wrong == 0 && upper.wrong == 0 &&
               at_least(back.wrong, back.total, kWrongBackground)) {
        v.cause_id = cause::wrong_background;
        v.cause = "the background is not the clear colour " + fmt(back.expected) + ": mostly " +
                  back.most_seen.str();
    } else if (at_least(near_wrong, v.wrong, kNearly)) {
        v.cause_id = cause::wrong_pixels;
        snprintf(buf, sizeof buf,
                 "%ld pixels are wrong, %ld of them off by a little (within %d steps of their "
                 "colour in every channel): noise, dithering or lost precision; the first at %s, "
                 "expected %s, seen %s",
                 v.wrong, near_wrong, kNearSteps, at_text(e.first).c_str(),
                 allowed_text(e.first_allows).c_str(), e.first.seen.str().c_str());
        v.cause = buf;
    } else if (!at_least(v.wrong, pixels, kStray)) {
        v.cause_id = cause::stray_pixels;
        snprintf(buf, sizeof buf, "%ld stray pixel%s: the first at %s, expected %s, seen %s",
                 v.wrong, v.wrong == 1 ? "" : "s", at_text(e.first).c_str(),
                 allowed_text(e.first_allows).c_str(), e.first.seen.str().c_str());
        v.cause = buf;
    } else {
        v.cause_id = cause::wrong_pixels;
        const char *where = "outer edges";
        long most_wrong = v.edges.wrong, of = v.edges.total;
        for (const auto &rep : v.regions) {
            if (rep.wrong > most_wrong) {
                where = region_name(rep.region), most_wrong = rep.wrong, of = rep.total;
            }
        }
        snprintf(buf, sizeof buf,
                 "%ld pixels are wrong, most in the %s (%ld of %ld): the first at %s, expected %s, "
                 "seen %s",
                 v.wrong, where, most_wrong, of, at_text(e.first).c_str(),
                 allowed_text(e.first_allows).c_str(), e.first.seen.str().c_str());
        v.cause = buf;
    }
}

} // namespace

const char *region_name(Region r)
{
    switch (r) {
    case Region::Lower:
        return "lower triangle";
    case Region::Upper:
        return "upper triangle";
    case Region::Background:
        break;
    }
    return "background";
}

Rgbf expected_colour(Region r)
{
    switch (r) {
    case Region::Lower:
        return scene::lower;
    case Region::Upper:
        return scene::upper;
    case Region::Background:
        break;
    }
    return scene::clear;
}

std::array<double, 3> tolerance(const PixelFormat &format)
{
    std::array<double, 3> t{};
    for (int c = 0; c < 3; ++c) {
        t[c] = format.max(c) ? 3.0 / (static_cast<double>(format.max(c)) + 1) : 1.0;
    }
    return t;
}

namespace
{

// The values a channel may have for a colour, as masked pixel values:
// within the tolerance of the exact value (piglit's probes allow 3/2^bits,
// so that a verdict here and piglit's agree on the same pixels), or within
// `steps` of the channel's precision where given. Centred on the exact value,
// not on its rounding: 0.25 at 8 bits is 63.75, so 61 to 66.
struct Range {
    std::uint32_t lo[3], hi[3];

    Range(const PixelFormat &f, Rgbf colour, double steps = 0)
    {
        const double v[3] = {colour.r, colour.g, colour.b};
        const auto tol = tolerance(f);
        // Room for the binary error of values such as 0.3 * 255.
        constexpr double kSlack = 1e-9;
        for (int c = 0; c < 3; ++c) {
            const long max = f.max(c);
            const double exact = v[c] * static_cast<double>(max);
            const double room = steps > 0 ? steps : tol[c] * static_cast<double>(max);
            const long low = static_cast<long>(std::ceil(exact - room - kSlack));
            const long high = static_cast<long>(std::floor(exact + room + kSlack));
            lo[c] = static_cast<std::uint32_t>(std::max(0L, low)) << f.shift(c);
            hi[c] = static_cast<std::uint32_t>(std::min(max, high)) << f.shift(c);
        }
    }
    bool has(const PixelFormat &f, std::uint32_t p) const
    {
        for (int c = 0; c < 3; ++c) {
            std::uint32_t v = p & f.mask[c];
            if (v < lo[c] || v > hi[c]) {
                return false;
            }
        }
        return true;
    }
};

// The scene colours a pixel value shows, and whether it is one of the
// vertex colours, as flat shading without the program shows them. (Smooth
// shading shows their blends: a gradient, told by its many colours.)
struct Palette {
    PixelFormat format;
    Range range[3];
    Range vertex[3];

    explicit Palette(const PixelFormat &f)
        : format(f), range{Range(f, scene::lower), Range(f, scene::upper), Range(f, scene::clear)},
          vertex{Range(f, scene::vertex_colours[0]), Range(f, scene::vertex_colours[1]),
                 Range(f, scene::vertex_colours[2])}
    {
    }
    unsigned shows(std::uint32_t p) const
    {
        unsigned s = 0;
        for (int r = 0; r < 3; ++r) {
            if (range[r].has(format, p)) {
                s |= 1u << r;
            }
        }
        for (const auto &v : vertex) {
            if (v.has(format, p)) {
                s |= kVertex;
            }
        }
        return s;
    }
};

} // namespace

bool matches(const Image &image, int x, int y, Region r)
{
    return Range(image.format, expected_colour(r)).has(image.format, image.native(x, y));
}

Judge::Judge(int width, int height) : width_(std::max(0, width)), height_(std::max(0, height))
{
    const Geometry g(width_, height_);
    const double reach = kBand + 1; // beyond it, no edge decides
    row_start_.reserve(static_cast<size_t>(height_) + 1);
    by_split_.resize(static_cast<size_t>(height_));
    long count[3] = {};
    std::vector<std::pair<int, int>> near;
    for (int y = 0; y < height_; ++y) {
        row_start_.push_back(static_cast<int>(spans_.size()));
        const double py = height_ - y - 0.5;
        by_split_[static_cast<size_t>(y)] = std::fabs(py - g.split_y) < 1;
        // The columns near an edge's line get their centre classified; between
        // them the class cannot change.
        near.clear();
        for (int i = 0; i < 3; ++i) {
            P a = g.v[i], b = g.v[(i + 1) % 3];
            double len = std::hypot(b.x - a.x, b.y - a.y);
            double k = -(b.y - a.y) / len; // d(px) = d0 + k px along the row
            double d0 = ((b.x - a.x) * (py - a.y) + (b.y - a.y) * a.x) / len;
            double lo, hi;
            if (std::fabs(k) < 1e-12) {
                if (std::fabs(d0) > reach) {
                    continue;
                }
                lo = -1e18, hi = 1e18;
            } else {
                lo = (-reach - d0) / k, hi = (reach - d0) / k;
                if (lo > hi) {
                    std::swap(lo, hi);
                }
            }
            double x0 = std::max(0.0, std::ceil(lo - 0.5));
            double x1 = std::min(width_ - 1.0, std::floor(hi - 0.5));
            if (x0 <= x1) {
                near.emplace_back(static_cast<int>(x0), static_cast<int>(x1));
            }
        }
        std::sort(near.begin(), near.end());
        auto emit = [&](int x0, int x1, unsigned allows) {
            if (spans_.size() > static_cast<size_t>(row_start_.back()) &&
                spans_.back().allows == allows && spans_.back().x1 == x0) {
                spans_.back().x1 = x1;
            } else {
                spans_.push_back({x0, x1, static_cast<std::uint8_t>(allows)});
            }
        };
        auto at = [&](int x) { return g.allows({x + 0.5, py}); };
        int x = 0;
        for (auto [a, b] : near) {
            if (b < x) {
                continue;
            }
            if (a > x) {
                emit(x, a, at((x + a) / 2));
                x = a;
            }
            for (; x <= b; ++x) {
                emit(x, x + 1, at(x));
            }
        }
        if (x < width_) {
            emit(x, width_, at((x + width_) / 2));
        }
        for (int i = row_start_.back(); i < static_cast<int>(spans_.size()); ++i) {
            const auto &s = spans_[static_cast<size_t>(i)];
            for (int r = 0; r < 3; ++r) {
                count[r] += s.allows == (1u << r) ? s.x1 - s.x0 : 0;
            }
        }
    }
    row_start_.push_back(static_cast<int>(spans_.size()));
    too_small_ = !count[0] || !count[1] || !count[2];
}

unsigned Judge::allowed(int x, int y) const
{
    for (int i = row_start_[static_cast<size_t>(y)]; i < row_start_[static_cast<size_t>(y) + 1];
         ++i) {
        const auto &s = spans_[static_cast<size_t>(i)];
        if (x >= s.x0 && x < s.x1) {
            return s.allows;
        }
    }
    return 0;
}

Verdict Judge::operator()(const Image &image) const
{
    if (image.width != width_ || image.height != height_) {
        return Judge(image.width, image.height)(image);
    }
    const PixelFormat &f = image.format;
    const Palette palette(f);
    Verdict v;
    v.width = width_;
    v.height = height_;
    v.tolerance = tolerance(f);
    for (int c = 0; c < 3; ++c) {
        v.bits[c] = f.bits(c);
    }
    for (int r = 0; r < 3; ++r) {
        v.regions[r].region = static_cast<Region>(r);
        v.regions[r].expected = expected_colour(static_cast<Region>(r));
    }
    if (too_small_) {
        v.cause_id = cause::too_small;
        v.cause =
            "the window is too small to judge: a triangle covers no pixel away from its edges";
        return v;
    }

    auto hist = std::make_unique<Histogram[]>(3);
    const Range near[3] = {Range(f, scene::lower, kNearSteps), Range(f, scene::upper, kNearSteps),
                           Range(f, scene::clear, kNearSteps)};
    Evidence e;
    auto &seen = e.seen;
    auto &box = e.box;
    auto &anywhere = e.anywhere;
    const std::uint32_t all = f.all();
    // The last value seen in each kind of span, and what it shows: spans of
    // one kind mostly see one value.
    std::uint32_t last_value[8];
    unsigned last_shows[8];
    std::fill(std::begin(last_value), std::end(last_value), ~all);
    std::fill(std::begin(last_shows), std::end(last_shows), palette.shows(~all));
    // Runs of one value in a region, added to its histogram when it changes.
    struct Pending {
        std::uint32_t value = 0;
        long n = 0;
        bool ok = true;
    } pending[3];
    auto flush = [&](int r) {
        if (pending[r].n && hist[r].add(pending[r].value, pending[r].n) && !pending[r].ok) {
            ++seen[r].distinct_wrong;
        }
    };

    // One run of equal pixels at a time: the rules need checking only where
    // the value changes.
    auto run = [&](std::uint32_t value, int x, int y, long n, unsigned allows, bool by_split) {
        if (value != last_value[allows]) {
            last_value[allows] = value;
            last_shows[allows] = palette.shows(value);
        }
        const unsigned shows = last_shows[allows];
        const bool ok = shows & allows;
        FirstWrong *report_first = nullptr;
        if (allows == kL || allows == kU || allows == kB) {
            const int r = allows == kL ? 0 : allows == kU ? 1 : 2;
            auto &rep = v.regions[r];
            rep.total += n;
            if (pending[r].n && pending[r].value == value) {
                pending[r].n += n;
            } else {
                flush(r);
                pending[r] = {value, n, ok};
            }
            for (int c = 0; c < 3; ++c) {
                seen[r].shows[c] += shows & (1u << c) ? n : 0;
            }
            seen[r].vertex += shows & kVertex ? n : 0;
            if (!ok) {
                rep.wrong += n;
                report_first = &rep.first;
                if (near[r].has(f, value)) {
                    seen[r].near_wrong += n;
                }
            }
        } else if (allows == (kL | kU)) {
            // On the split itself: counted with the pixels beside it.
        } else {
            v.edges.total += n;
            if (!ok) {
                v.edges.wrong += n;
                report_first = &v.edges.first;
            }
        }
        if (by_split && !(allows & kB)) {
            v.split.total += n;
            if (!(shows & (kL | kU))) {
                v.split.cracks += n;
                if (v.split.first.x < 0) {
                    v.split.first = {x, y, image.at(x, y)};
                }
                if (allows == (kL | kU)) {
                    report_first = &v.split.first;
                }
            }
        }
        for (int t = 0; t < 2; ++t) {
            if (shows & (1u << t)) {
                anywhere[t] += n;
                if (n >= 2) {
                    box[t].add(x, x + static_cast<int>(n) - 1, y);
                }
            }
        }
        if (!ok) {
            e.displaced += shows & (kL | kU) ? n : 0;
            for (int t = 0; t < 2; ++t) {
                if (shows & (1u << t)) {
                    e.stray_box[t].add(x, x + static_cast<int>(n) - 1, y);
                }
            }
            if (v.wrong == 0) {
                v.wrong_mask.assign(image.pixels.size(), false);
                e.first = {x, y, image.at(x, y)};
                e.first_allows = allows;
            }
            v.wrong += n;
            if (report_first && report_first->x < 0) {
                *report_first = {x, y, image.at(x, y)};
            }
            auto it = v.wrong_mask.begin() + (static_cast<long>(y) * width_ + x);
            std::fill(it, it + n, true);
        }
    };

    for (int y = 0; y < height_; ++y) {
        const std::uint32_t *row = image.pixels.data() + static_cast<size_t>(y) * width_;
        const bool by_split = by_split_[static_cast<size_t>(y)];
        for (int i = row_start_[static_cast<size_t>(y)]; i < row_start_[static_cast<size_t>(y) + 1];
             ++i) {
            const Span s = spans_[static_cast<size_t>(i)];
            for (int x = s.x0; x < s.x1;) {
                const std::uint32_t value = row[x] & all;
                int end = x + 1;
                // Sixteen at a time while they all match, as in a flat region.
                while (end + 16 <= s.x1) {
                    std::uint32_t diff = 0;
                    for (int k = 0; k < 16; ++k) {
                        diff |= row[end + k] ^ value;
                    }
                    if (diff & all) {
                        break;
                    }
                    end += 16;
                }
                while (end < s.x1 && (row[end] & all) == value) {
                    ++end;
                }
                run(value, x, y, end - x, s.allows, by_split);
                x = end;
            }
        }
    }

    for (int r = 0; r < 3; ++r) {
        flush(r);
        auto &rep = v.regions[r];
        rep.distinct = hist[r].distinct();
        auto [value, count] = hist[r].most();
        e.most[r] = value;
        rep.most_seen_count = count;
        if (count) {
            rep.most_seen = f.rgb8(value);
        }
    }
    if (v.wrong == 0) {
        v.right = true;
        return v;
    }

    classify(v, e, width_, height_);
    return v;
}

Verdict judge(const Image &image)
{
    thread_local std::unique_ptr<Judge> cached;
    if (!cached || cached->width() != image.width || cached->height() != image.height) {
        cached = std::make_unique<Judge>(image.width, image.height);
    }
    return (*cached)(image);
}

Image mark_wrong(const Image &image, const Verdict &verdict)
{
    Image out = Image::rgb8(image.width, image.height);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            size_t i = static_cast<size_t>(y) * image.width + x;
            Rgb8 p = image.at(x, y);
            if (i < verdict.wrong_mask.size() && verdict.wrong_mask[i]) {
                p = Rgb8{255, 0, 255};
            } else {
                p = Rgb8{static_cast<std::uint8_t>(p.r / 3), static_cast<std::uint8_t>(p.g / 3),
                         static_cast<std::uint8_t>(p.b / 3)};
            }
            out.set(x, y, p);
        }
    }
    return out;
}

Image expected_image(int width, int height)
{
    const Judge judge(width, height);
    Image out = Image::rgb8(width, height);
    Rgb8 colour[3];
    for (int r = 0; r < 3; ++r) {
        Rgbf c = expected_colour(static_cast<Region>(r));
        auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
        colour[r] = {q(c.r), q(c.g), q(c.b)};
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned a = judge.allowed(x, y);
            out.set(x, y,
                    a == kL   ? colour[0]
                    : a == kU ? colour[1]
                    : a == kB ? colour[2]
                              : kBandMark);
        }
    }
    return out;
}

std::string describe(const Verdict &verdict)
{
    std::string s;
    char buf[512];
    const auto &b = verdict.bits;
    const auto &t = verdict.tolerance;
    if (b[0] == b[1] && b[1] == b[2]) {
        snprintf(buf, sizeof buf,
                 "window %dx%d, %d bits per channel, tolerance ±%.4f per channel\n", verdict.width,
                 verdict.height, b[0], t[0]);
    } else {
        snprintf(buf, sizeof buf,
                 "window %dx%d, %d/%d/%d bits per channel, tolerance ±%.4f/±%.4f/±%.4f "
                 "(red/green/blue)\n",
                 verdict.width, verdict.height, b[0], b[1], b[2], t[0], t[1], t[2]);
    }
    s += buf;
    auto line = [&](const char *name, const std::string &what, const char *counted, long n, long of,
                    const FirstWrong &first) {
        snprintf(buf, sizeof buf, "  %-15s %-65s  %s %ld of %ld\n", name, what.c_str(), counted, n,
                 of);
        s += buf;
        if (n) {
            snprintf(buf, sizeof buf, "    first at %s: seen %s\n", at_text(first).c_str(),
                     first.seen.str().c_str());
            s += buf;
        }
    };
    for (const auto &rep : verdict.regions) {
        line(region_name(rep.region),
             "expected " + fmt(rep.expected) + "  most seen " + rep.most_seen.str(), "wrong",
             rep.wrong, rep.total, rep.first);
    }
    line("outer edges", "either side's colour", "wrong", verdict.edges.wrong, verdict.edges.total,
         verdict.edges.first);
    line("split", "either triangle's colour", "cracks", verdict.split.cracks, verdict.split.total,
         verdict.split.first);
    s += verdict.right ? "verdict: right\n"
                       : "verdict: wrong (" + verdict.cause_id + "): " + verdict.cause + "\n";
    return s;
}

} // namespace trix
