#include "trix/image.hpp"

#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace trix
{

std::string Rgb8::str() const
{
    char buf[64];
    snprintf(buf, sizeof buf, "(%.2f, %.2f, %.2f) #%02x%02x%02x", r / 255.0, g / 255.0, b / 255.0,
             r, g, b);
    return buf;
}

namespace
{
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
} // namespace

void write_png(const Image &image, const std::string &path)
{
    File f(fopen(path.c_str(), "wb"));
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("libpng: out of memory");
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    static_assert(sizeof(Rgb8) == 3, "rows are written straight from the pixels");
    for (int y = 0; y < image.height; ++y) {
        png_write_row(png, reinterpret_cast<png_const_bytep>(
                               &image.pixels[static_cast<size_t>(y) * image.width]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (fflush(f.get()) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

Image read_png(const std::string &path)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        throw std::runtime_error("cannot read " + path + ": " + img.message);
    }
    img.format = PNG_FORMAT_RGB;
    Image out;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        throw std::runtime_error("cannot read " + path + ": " + img.message);
    }
    return out;
}

} // namespace trix
