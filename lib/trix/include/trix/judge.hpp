// What a correct "First Tri" window shows, and a verdict on a captured one.
#pragma once

#include "trix/image.hpp"

#include <array>
#include <string>
#include <vector>

namespace trix
{

enum class Region { Lower = 0, Upper = 1, Background = 2, Edge = 3 };

struct Rgbf {
    double r, g, b;
};

const char *region_name(Region r);
Rgbf expected_colour(Region r);

// The region of pixel (x, y) (top row 0) in a width x height window, or Edge
// when its centre lies within `margin` pixels of a triangle edge.
Region classify(int x, int y, int width, int height, double margin = 1.0);

struct RegionReport {
    Region region = Region::Background;
    Rgbf expected{};
    Rgb8 most_seen{};
    long most_seen_count = 0;
    long wrong = 0;
    long total = 0;
    long distinct = 0; // distinct colours seen
    int first_wrong_x = -1, first_wrong_y = -1;
    Rgb8 first_wrong_seen{};
};

struct Verdict {
    bool right = false;
    int width = 0, height = 0;
    int bits = 8;
    double tolerance = 0; // per channel, in 0..1
    std::array<RegionReport, 3> regions{};
    std::string cause;            // plain words; empty when right
    std::vector<bool> wrong_mask; // per pixel, row-major
};

// Tolerance per channel for a window with `bits` bits per channel.
double tolerance_for_bits(int bits);
bool matches(Rgb8 seen, Rgbf expected, double tolerance);

Verdict judge(const Image &image);

// The capture with wrong pixels in magenta and the rest dimmed.
Image mark_wrong(const Image &image, const Verdict &verdict);

// A multi-line report of the regions, for logs and test failures.
std::string describe(const Verdict &verdict);

} // namespace trix
