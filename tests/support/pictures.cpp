/*
 * Encodes an RGBA PNG into a string with libpng. A write callback appends to the string, and an
 * error callback turns libpng failures into exceptions, so the structures are freed on either
 * path.
 */
#include "support/pictures.hpp"

#include <stdexcept>

#include <png.h>
#include <zlib.h>

namespace ostrel::test {

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// libpng's error handler must not return; throwing leaves libpng through the exception instead of
// returning to it.
[[noreturn]] void fail(png_structp, png_const_charp message) { throw std::runtime_error(message); }

}  // namespace

std::string png_from_rows(std::uint32_t width, std::uint32_t height, bool interlaced,
                          const std::function<const std::uint8_t*(std::uint32_t)>& row) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, nullptr);
    png_infop info = png_create_info_struct(png);
    try {
        png_set_write_fn(png, &out, append_bytes, nullptr);
        png_set_compression_level(png, 9);
        // With no filter and run-length deflate, a row of one repeated pixel compresses to a few
        // runs.
        png_set_compression_strategy(png, Z_RLE);
        png_set_filter(png, 0, PNG_FILTER_NONE);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA,
                     interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // 7 passes for Adam7, otherwise 1. row(y) is called for every y in each pass (height ×
        // passes calls), and libpng takes the pixels each pass needs.
        const int passes = png_set_interlace_handling(png);
        for (int pass = 0; pass < passes; ++pass)
            for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row(y));
        png_write_end(png, nullptr);
    } catch (...) {
        // Frees both structures before rethrowing.
        png_destroy_write_struct(&png, &info);
        throw;
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace ostrel::test
