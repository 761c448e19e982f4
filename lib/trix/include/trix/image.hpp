// A captured window image, scaled to 8 bits per channel, with the precision
// the window really had.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trix
{

struct Rgb8 {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb8 &o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb8 &o) const { return !(*this == o); }
    std::uint32_t key() const { return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b; }
    std::string str() const; // "(0.25, 1.00, 0.25) #40ff40"
};

struct Image {
    int width = 0;
    int height = 0;
    int bits = 8;             // fewest bits of any colour channel in the window's visual
    std::vector<Rgb8> pixels; // row-major, top row first

    Rgb8 at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    Rgb8 &at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    bool empty() const { return pixels.empty(); }
    bool operator==(const Image &o) const
    {
        return width == o.width && height == o.height && pixels == o.pixels;
    }
};

// Writes an 8-bit RGB PNG; throws std::runtime_error on failure.
void write_png(const Image &image, const std::string &path);
// Reads an 8-bit RGB(A) PNG; throws std::runtime_error on failure.
Image read_png(const std::string &path);

} // namespace trix
