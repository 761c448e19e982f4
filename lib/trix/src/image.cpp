/*
 * Keeps images as one 32-bit word per pixel in the source's own channel layout, and converts them
 * to and from raw rows, 8-bit colours and PNG. Raw rows enter through image_from_rows, which
 * checks the layout and sizes the image before copy_rows fills it. PNG output is built whole in
 * memory by encode_png and png_to, so write_png hands over bytes only once encoding has succeeded.
 * The allocation pair at the top shares one mutex-guarded slot that holds at most one large freed
 * block. Failures are reported by throwing.
 */
#include "trix/image.hpp"

#include "trix/output.hpp"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace trix
{

namespace detail
{

namespace
{
// Below this, malloc reuses freed memory by itself.
constexpr std::size_t kKeepFrom = 1u << 20;
std::mutex kept_mutex;
void *kept = nullptr;
// Size of the block in kept; it means nothing while kept is null.
std::size_t kept_bytes = 0;
} // namespace

// A large request takes the kept block only if the size matches exactly, and its old contents are
// still in it. Any other large size evicts that block, so a change of image size does not leave
// the old buffer held. For example, 1024x1024 words are 4194304 bytes and use the slot; 250x250
// words are 250000 bytes and go straight to malloc.
void *pixels_allocate(std::size_t bytes)
{
    if (bytes >= kKeepFrom) {
        void *old = nullptr;
        {
            std::lock_guard<std::mutex> lock(kept_mutex);
            if (kept && kept_bytes == bytes) {
                return std::exchange(kept, nullptr);
            }
            old = std::exchange(kept, nullptr);
        }
        // Done after the lock is released, so other threads do not wait on it; a null old is
        // harmless.
        free(old);
    }
    // malloc(0) may return null, which the next check would take for exhaustion.
    void *p = malloc(bytes ? bytes : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

// The caller must pass the size the block was allocated with: it is the only record
// pixels_allocate has to match against.
void pixels_free(void *p, std::size_t bytes) noexcept
{
    if (p && bytes >= kKeepFrom) {
        std::lock_guard<std::mutex> lock(kept_mutex);
        // After the swap p is the previously kept block, or null, and that is what gets freed
        // below.
        std::swap(p, kept);
        kept_bytes = bytes;
    }
    free(p);
}

} // namespace detail

std::string Rgb8::str() const
{
    // The longest text, "(1.00, 1.00, 1.00) #ffffff", is 26 characters, so it fits.
    char buf[64];
    snprintf(buf, sizeof buf, "(%.2f, %.2f, %.2f) #%02x%02x%02x", r / 255.0, g / 255.0, b / 255.0,
             r, g, b);
    return buf;
}

Image Image::rgb8(int width, int height)
{
    Image img;
    img.width = width;
    img.height = height;
    // The cast comes first so that the product is computed in size_t, not int.
    img.pixels.assign(static_cast<size_t>(width) * height, 0);
    return img;
}

// Scales each channel to 0..255, rounding to nearest by adding half the divisor. With 5 bits (max
// 31), 16 becomes (4080 + 15) / 31 = 132. A channel without bits has max 0 and gives 0, which also
// avoids dividing by zero.
Rgb8 PixelFormat::rgb8(std::uint32_t p) const
{
    std::uint8_t v[3];
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t m = max(c);
        v[c] = m == 255 ? static_cast<std::uint8_t>(raw(p, c))
                        : static_cast<std::uint8_t>(m ? (raw(p, c) * 255 + m / 2) / m : 0);
    }
    return {v[0], v[1], v[2]};
}

void Image::set(int x, int y, Rgb8 c)
{
    const std::uint8_t v[3] = {c.r, c.g, c.b};
    std::uint32_t raw[3];
    for (int i = 0; i < 3; ++i) {
        // The reverse of rgb8's scaling, also rounded: 132 in a 5-bit channel is (4092 + 127) /
        // 255 = 16 again.
        raw[i] = (v[i] * format.max(i) + 127) / 255;
    }
    native(x, y) = format.pack(raw[0], raw[1], raw[2]);
}

bool rows_supported(int width, int bits_per_pixel, int bytes_per_line)
{
    // Rows may be padded but not short: 5 pixels at 24 bits need 15 bytes, so 16 per line passes.
    return width >= 0 && (bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32) &&
           static_cast<long>(bytes_per_line) >= static_cast<long>(width) * (bits_per_pixel / 8);
}

// The caller must supply rows * bytes_per_line bytes at data; that length cannot be checked here.
void copy_rows(Image &image, int y0, int rows, int bits_per_pixel, int bytes_per_line,
               const char *data, bool lsb_first)
{
    const int width = image.width;
    if (!rows_supported(width, bits_per_pixel, bytes_per_line)) {
        throw std::runtime_error("unsupported image layout: " + std::to_string(bits_per_pixel) +
                                 " bits per pixel, " + std::to_string(bytes_per_line) +
                                 " bytes per line");
    }
    // The size comparison catches an image whose width or height was set without resizing pixels.
    if (y0 < 0 || rows < 0 || y0 + rows > image.height ||
        image.pixels.size() != static_cast<size_t>(width) * image.height) {
        throw std::runtime_error("rows " + std::to_string(y0) + ".." + std::to_string(y0 + rows) +
                                 " lie outside a " + std::to_string(width) + "x" +
                                 std::to_string(image.height) + " image");
    }
    const int bytes = bits_per_pixel / 8;
    // True when the source's byte order is the machine's own, so that whole words can be copied
    // without reassembly.
    const bool native_order = lsb_first == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    for (int r = 0; r < rows; ++r) {
        const auto *row = reinterpret_cast<const unsigned char *>(data) +
                          static_cast<size_t>(r) * static_cast<size_t>(bytes_per_line);
        std::uint32_t *out = &image.pixels[static_cast<size_t>(y0 + r) * width];
        if (bytes == 4 && native_order) {
            // Copies only the pixels, not the row's padding. Unused bits of each word come along,
            // so comparisons must mask them.
            memcpy(out, row, static_cast<size_t>(width) * 4);
        } else if (bytes == 2 && native_order) {
            for (int x = 0; x < width; ++x) {
                std::uint16_t v;
                // memcpy because a row need not be aligned for 16-bit reads.
                memcpy(&v, row + 2 * x, 2);
                out[x] = v;
            }
        } else {
            for (int x = 0; x < width; ++x) {
                const unsigned char *p = row + bytes * x;
                std::uint32_t v = 0;
                for (int i = 0; i < bytes; ++i) {
                    // Bytes 11 22 33 (hex) give 0x332211 with the least significant first,
                    // 0x112233 otherwise.
                    v |= std::uint32_t(p[lsb_first ? i : bytes - 1 - i]) << (8 * i);
                }
                out[x] = v;
            }
        }
    }
}

Image image_from_rows(int width, int height, PixelFormat format, int bits_per_pixel,
                      int bytes_per_line, const char *data, bool lsb_first)
{
    // Checked before the resize, where a negative size would turn into a huge unsigned one.
    if (width < 0 || height < 0 || !rows_supported(width, bits_per_pixel, bytes_per_line)) {
        throw std::runtime_error("unsupported image layout: " + std::to_string(bits_per_pixel) +
                                 " bits per pixel, " + std::to_string(bytes_per_line) +
                                 " bytes per line");
    }
    Image img;
    img.width = width;
    img.height = height;
    img.format = format;
    img.pixels.resize(static_cast<size_t>(width) * height);
    copy_rows(img, 0, height, bits_per_pixel, bytes_per_line, data, lsb_first);
    return img;
}

static_assert(kPngFast.filters == PNG_FILTER_NONE, "kPngFast's filter is named in its comment");

namespace
{

// The PNG of `image` into `f`; `path` names it in an error.
void png_to(FILE *f, const Image &image, const std::string &path, PngSettings settings)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("libpng: out of memory");
    }
    // With no error handler given, libpng reports errors by jumping back here, so this must
    // precede the calls that can fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, f);
    png_set_compression_level(png, settings.level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Each channel's values scaled to 8 bits once, not for every pixel: that
    // would cost more than compressing at level 1.
    const PixelFormat &format = image.format;
    std::vector<png_byte> to8[3];
    int shift[3];
    std::uint32_t max[3];
    for (int c = 0; c < 3; ++c) {
        shift[c] = format.shift(c);
        max[c] = format.max(c);
        // Bounds each table to 65536 entries.
        if (max[c] > 0xffff) {
            throw std::runtime_error("cannot write " + path + ": a channel of " +
                                     std::to_string(format.bits(c)) + " bits");
        }
        for (std::uint32_t v = 0; v <= max[c]; ++v) {
            // A pixel with only channel c set, so rgb8 does the scaling for that channel alone.
            const Rgb8 p = format.rgb8(v << shift[c]);
            to8[c].push_back(c == 0 ? p.r : c == 1 ? p.g : p.b);
        }
    }
    std::vector<png_byte> row(static_cast<size_t>(image.width) * 3);
    for (int y = 0; y < image.height; ++y) {
        const std::uint32_t *in = &image.pixels[static_cast<size_t>(y) * image.width];
        png_byte *out = row.data();
        // With 8-bit channels the cast to a byte already drops the higher bits, so neither mask
        // nor table is needed.
        if (max[0] == 255 && max[1] == 255 && max[2] == 255) {
            for (int x = 0; x < image.width; ++x, out += 3) {
                out[0] = static_cast<png_byte>(in[x] >> shift[0]);
                out[1] = static_cast<png_byte>(in[x] >> shift[1]);
                out[2] = static_cast<png_byte>(in[x] >> shift[2]);
            }
        } else {
            const png_byte *t[3] = {to8[0].data(), to8[1].data(), to8[2].data()};
            for (int x = 0; x < image.width; ++x, out += 3) {
                for (int c = 0; c < 3; ++c) {
                    // The mask keeps the index within the table's max + 1 entries. For red at
                    // shift 11 with max 31, 0x8000 gives index 16, hence 132.
                    out[c] = t[c][(in[x] >> shift[c]) & max[c]];
                }
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered output may fail only when flushed, after libpng has finished without an error.
    if (fflush(f) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace

void write_png(const Image &image, const std::string &path, PngSettings settings)
{
    write_whole(path, encode_png(image, path, settings));
}

// path only names the image in error messages; nothing is opened there.
std::string encode_png(const Image &image, const std::string &path, PngSettings settings)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    if (!f) {
        throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    }
    try {
        png_to(f, image, path, settings);
    } catch (...) {
        fclose(f);
        free(data);
        throw;
    }
    // Closing settles data and size, so the copy must follow it. The copy goes by size because a
    // PNG contains zero bytes.
    fclose(f);
    std::string bytes(data, size);
    free(data);
    return bytes;
}

void write_file(const std::string &path, const std::string &bytes)
{
    write_whole(path, bytes);
}

Image read_png(const std::string &path)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        throw std::runtime_error("cannot read " + path + ": " + img.message);
    }
    // BGRA in memory is 0x00RRGGBB in a little-endian word: the default format.
    img.format = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
    Image out = Image::rgb8(static_cast<int>(img.width), static_cast<int>(img.height));
    // A row stride of 0 means tightly packed rows, which matches pixels: four bytes per pixel, one
    // word each.
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        throw std::runtime_error("cannot read " + path + ": " + img.message);
    }
    for (auto &p : out.pixels) {
        p &= 0xffffff; // alpha is not part of the format
    }
    return out;
}

} // namespace trix
