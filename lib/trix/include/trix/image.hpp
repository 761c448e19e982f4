// A captured window image in the window's own pixel format, so that the
// precision it really had is what gets judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace trix
{

struct Rgb8 {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb8 &o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb8 &o) const { return !(*this == o); }
    std::string str() const; // "(0.25, 1.00, 0.25) #40ff40"
};

// Where each colour channel (0 red, 1 green, 2 blue) sits in a pixel value.
struct PixelFormat {
    std::uint32_t mask[3] = {0xff0000, 0x00ff00, 0x0000ff};

    int shift(int c) const { return mask[c] ? __builtin_ctz(mask[c]) : 0; }
    int bits(int c) const { return __builtin_popcount(mask[c]); }
    std::uint32_t max(int c) const { return mask[c] >> shift(c); }
    // The channel's raw value, 0..max(c).
    std::uint32_t raw(std::uint32_t pixel, int c) const { return (pixel & mask[c]) >> shift(c); }
    std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b) const
    {
        return ((r << shift(0)) & mask[0]) | ((g << shift(1)) & mask[1]) |
               ((b << shift(2)) & mask[2]);
    }
    std::uint32_t all() const { return mask[0] | mask[1] | mask[2]; }
    // The pixel scaled to 8 bits per channel (rounded).
    Rgb8 rgb8(std::uint32_t pixel) const;
    bool operator==(const PixelFormat &o) const
    {
        return mask[0] == o.mask[0] && mask[1] == o.mask[1] && mask[2] == o.mask[2];
    }
    bool operator!=(const PixelFormat &o) const { return !(*this == o); }
};

namespace detail
{
void *pixels_allocate(std::size_t bytes);
void pixels_free(void *p, std::size_t bytes) noexcept;
} // namespace detail

// Storage for pixels: left unset when made (whoever fills an image writes
// each pixel once), and the last large block freed is kept for the next
// image of its size. A capture then writes into memory already paged in:
// paging in a 4000x4000 frame afresh costs several times reading it. The
// kept block never adds to the peak: it is given out again, or freed before
// a block of another size is taken.
template <class T> struct PixelAllocator {
    using value_type = T;
    PixelAllocator() = default;
    template <class U> PixelAllocator(const PixelAllocator<U> &) {}
    T *allocate(std::size_t n) { return static_cast<T *>(detail::pixels_allocate(n * sizeof(T))); }
    void deallocate(T *p, std::size_t n) noexcept { detail::pixels_free(p, n * sizeof(T)); }
    template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <class U, class... A> void construct(U *p, A &&...a)
    {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
    template <class U> bool operator==(const PixelAllocator<U> &) const { return true; }
    template <class U> bool operator!=(const PixelAllocator<U> &) const { return false; }
};

using Pixels = std::vector<std::uint32_t, PixelAllocator<std::uint32_t>>;

struct Image {
    int width = 0;
    int height = 0;
    PixelFormat format;
    Pixels pixels; // native values, row-major, top row first

    // An 8-8-8 image of that size, all black.
    static Image rgb8(int width, int height);

    // The pixel scaled to 8 bits per channel (rounded).
    Rgb8 at(int x, int y) const { return format.rgb8(native(x, y)); }
    // Stores the nearest value the format can hold.
    void set(int x, int y, Rgb8 c);
    std::uint32_t &native(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    std::uint32_t native(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }

    bool operator==(const Image &o) const
    {
        return width == o.width && height == o.height && format == o.format && pixels == o.pixels;
    }
    bool operator!=(const Image &o) const { return !(*this == o); }
};

// True for the row layouts copy_rows() reads: 16, 24 or 32 bits per pixel,
// rows at least `width` pixels long.
bool rows_supported(int width, int bits_per_pixel, int bytes_per_line);
// Copies `rows` rows as XGetImage returns them (ZPixmap) into `image` from
// row `y` on: `bits_per_pixel` 16, 24 or 32, rows `bytes_per_line` apart, in
// little-endian byte order if `lsb_first`. Throws std::runtime_error for any
// other layout, or rows beyond the image.
void copy_rows(Image &image, int y, int rows, int bits_per_pixel, int bytes_per_line,
               const char *data, bool lsb_first);
// A new image of those rows.
Image image_from_rows(int width, int height, PixelFormat format, int bits_per_pixel,
                      int bytes_per_line, const char *data, bool lsb_first);

// How hard write_png compresses: zlib's level (0 to 9) and the row filters
// libpng may choose from (PNG_FILTER_* bits of png.h).
struct PngSettings {
    int level;
    int filters;
};
// Measured by png-bench (bench/png_bench.cpp) at 1024x768: no filter at
// level 1 writes a right frame in a quarter of the time libpng's defaults
// (level 6, every filter) take, 18 KB instead of 6; a gradient over both
// triangles, the worst case, comes to 131 KB.
inline constexpr PngSettings kPngFast{1, 0x08};

// Writes an 8-bit RGB PNG, whole or not at all (trix/output.hpp); throws
// OutputError where it cannot be written, std::runtime_error where it
// cannot be encoded.
void write_png(const Image &image, const std::string &path, PngSettings settings = kPngFast);
// The bytes write_png would write to `path` (named in an error), for
// write_file later.
std::string encode_png(const Image &image, const std::string &path,
                       PngSettings settings = kPngFast);
// Writes `bytes` to `path`, whole or not at all; throws OutputError.
void write_file(const std::string &path, const std::string &bytes);
// Reads a PNG as an 8-8-8 image; throws std::runtime_error on failure.
Image read_png(const std::string &path);

} // namespace trix
