#include "trix/judge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace trix
{

namespace
{

struct P {
    double x, y;
};

// Scene vertices in the -1..1 view, counter-clockwise as seen on the screen.
constexpr P kLower[3] = {{0.9, -0.9}, {0.9, 0.0}, {-0.9, 0.0}};
constexpr P kUpper[3] = {{0.9, 0.0}, {0.9, 0.9}, {-0.9, 0.0}};

double segment_distance(P p, P a, P b)
{
    double dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return std::sqrt(ex * ex + ey * ey);
}

// Positive inside the triangle, negative outside: the distance in pixels from
// the pixel centre to the triangle's boundary.
double signed_depth(P p, const P (&ndc)[3], int width, int height)
{
    P v[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = {(ndc[i].x + 1) / 2 * width, (ndc[i].y + 1) / 2 * height};
    }
    double inside = 1e300, boundary = 1e300;
    for (int i = 0; i < 3; ++i) {
        P a = v[i], b = v[(i + 1) % 3];
        double len = std::hypot(b.x - a.x, b.y - a.y);
        inside = std::min(inside, ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / len);
        boundary = std::min(boundary, segment_distance(p, a, b));
    }
    return inside >= 0 ? inside : -boundary;
}

Rgb8 to8(Rgbf c)
{
    auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
    return {q(c.r), q(c.g), q(c.b)};
}

std::string fmt(Rgbf c)
{
    char buf[48];
    snprintf(buf, sizeof buf, "(%.2f, %.2f, %.2f)", c.r, c.g, c.b);
    return buf;
}

bool is_vertex_colour(Rgb8 c)
{
    // Pure red, green or blue, as the vertices carry them.
    int high = (c.r > 200) + (c.g > 200) + (c.b > 200);
    int low = (c.r < 55) + (c.g < 55) + (c.b < 55);
    return high == 1 && low == 2;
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
        return "background";
    case Region::Edge:
        break;
    }
    return "edge";
}

Rgbf expected_colour(Region r)
{
    switch (r) {
    case Region::Lower:
        return {0.25, 1.0, 0.25};
    case Region::Upper:
        return {0.25, 0.0, 0.25};
    default:
        return {0.3, 0.3, 0.3};
    }
}

Region classify(int x, int y, int width, int height, double margin)
{
    P p{x + 0.5, height - y - 0.5};
    double lower = signed_depth(p, kLower, width, height);
    double upper = signed_depth(p, kUpper, width, height);
    if (lower >= margin) {
        return Region::Lower;
    }
    if (upper >= margin) {
        return Region::Upper;
    }
    if (lower <= -margin && upper <= -margin) {
        return Region::Background;
    }
    return Region::Edge;
}

double tolerance_for_bits(int bits)
{
    bits = std::clamp(bits, 1, 16);
    return 2.0 / ((1 << bits) - 1);
}

bool matches(Rgb8 seen, Rgbf expected, double tolerance)
{
    // Half an 8-bit step for the scaling of narrower channels to 8 bits.
    double slack = tolerance + 0.5 / 255;
    return std::fabs(seen.r / 255.0 - expected.r) <= slack &&
           std::fabs(seen.g / 255.0 - expected.g) <= slack &&
           std::fabs(seen.b / 255.0 - expected.b) <= slack;
}

Verdict judge(const Image &image)
{
    Verdict v;
    v.width = image.width;
    v.height = image.height;
    v.bits = image.bits;
    v.tolerance = tolerance_for_bits(image.bits);
    v.wrong_mask.assign(image.pixels.size(), false);
    std::unordered_map<std::uint32_t, long> hist[3];
    bool vertex_colour = false;
    for (int r = 0; r < 3; ++r) {
        v.regions[r].region = static_cast<Region>(r);
        v.regions[r].expected = expected_colour(static_cast<Region>(r));
    }
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            Region region = classify(x, y, image.width, image.height);
            if (region == Region::Edge) {
                continue;
            }
            auto &rep = v.regions[static_cast<int>(region)];
            Rgb8 seen = image.at(x, y);
            ++rep.total;
            ++hist[static_cast<int>(region)][seen.key()];
            if (region != Region::Background && is_vertex_colour(seen)) {
                vertex_colour = true;
            }
            if (!matches(seen, rep.expected, v.tolerance)) {
                if (rep.wrong++ == 0) {
                    rep.first_wrong_x = x;
                    rep.first_wrong_y = y;
                    rep.first_wrong_seen = seen;
                }
                v.wrong_mask[static_cast<size_t>(y) * image.width + x] = true;
            }
        }
    }
    for (int r = 0; r < 3; ++r) {
        auto &rep = v.regions[r];
        rep.distinct = static_cast<long>(hist[r].size());
        for (const auto &[key, count] : hist[r]) {
            if (count > rep.most_seen_count) {
                rep.most_seen_count = count;
                rep.most_seen =
                    Rgb8{static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                         static_cast<std::uint8_t>(key)};
            }
        }
    }

    const auto &lower = v.regions[0];
    const auto &upper = v.regions[1];
    const auto &back = v.regions[2];
    const double tol = v.tolerance;
    auto shows = [&](const RegionReport &rep, Region as) {
        return rep.total > 0 && matches(rep.most_seen, expected_colour(as), tol);
    };
    if (lower.total == 0 || upper.total == 0) {
        v.cause =
            "the window is too small to judge: a triangle covers no pixel away from its edges";
        return v;
    }
    if (lower.wrong + upper.wrong + back.wrong == 0) {
        v.right = true;
        return v;
    }
    if (shows(lower, Region::Background) && shows(upper, Region::Background)) {
        v.cause = "only the background shows: nothing was drawn";
    } else if (vertex_colour || lower.distinct > 8 || upper.distinct > 8) {
        v.cause = "vertex colours or gradients show: the fragment program was not in effect";
    } else if (lower.wrong == 0 && shows(upper, Region::Lower)) {
        v.cause =
            "the upper triangle shows the lower triangle's colour: the renderer did not apply "
            "the parameter change between the two triangles";
    } else if (shows(lower, Region::Upper) && (upper.wrong == 0 || shows(upper, Region::Upper))) {
        v.cause = "the lower triangle shows the upper triangle's colour: the first parameter value "
                  "was not in effect for the lower triangle";
    } else if (lower.wrong == 0 && upper.wrong == 0) {
        v.cause = "the background is not the clear colour " + fmt(back.expected);
    } else {
        const RegionReport &bad = lower.wrong ? lower : upper;
        char buf[200];
        snprintf(buf, sizeof buf, "the %s is wrong: at (%d, %d) expected %s, seen %s",
                 region_name(bad.region), bad.first_wrong_x, bad.first_wrong_y,
                 fmt(bad.expected).c_str(), bad.first_wrong_seen.str().c_str());
        v.cause = buf;
    }
    return v;
}

Image mark_wrong(const Image &image, const Verdict &verdict)
{
    Image out = image;
    for (size_t i = 0; i < out.pixels.size(); ++i) {
        Rgb8 &p = out.pixels[i];
        if (i < verdict.wrong_mask.size() && verdict.wrong_mask[i]) {
            p = Rgb8{255, 0, 255};
        } else {
            p = Rgb8{static_cast<std::uint8_t>(p.r / 3), static_cast<std::uint8_t>(p.g / 3),
                     static_cast<std::uint8_t>(p.b / 3)};
        }
    }
    return out;
}

std::string describe(const Verdict &verdict)
{
    std::string s;
    char buf[256];
    snprintf(buf, sizeof buf, "window %dx%d, %d bits per channel, tolerance ±%.4f per channel\n",
             verdict.width, verdict.height, verdict.bits, verdict.tolerance);
    s += buf;
    for (const auto &rep : verdict.regions) {
        snprintf(buf, sizeof buf, "  %-15s expected %s  most seen %s  wrong %ld of %ld\n",
                 region_name(rep.region), fmt(rep.expected).c_str(), rep.most_seen.str().c_str(),
                 rep.wrong, rep.total);
        s += buf;
        if (rep.wrong) {
            snprintf(buf, sizeof buf, "    first wrong pixel (%d, %d): expected %s, seen %s\n",
                     rep.first_wrong_x, rep.first_wrong_y, to8(rep.expected).str().c_str(),
                     rep.first_wrong_seen.str().c_str());
            s += buf;
        }
    }
    s += verdict.right ? "verdict: right\n" : "verdict: wrong: " + verdict.cause + "\n";
    return s;
}

} // namespace trix
