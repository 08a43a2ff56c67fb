#pragma once
// Pictures as 8-bit RGBA pixels: PNG decoding and encoding (libpng) and nearest-neighbour
// resizing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

using Rgba = std::array<std::uint8_t, 4>;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // rows top to bottom, four bytes (R, G, B, A) per pixel

    RgbaImage() = default;
    RgbaImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h * 4, 0) {}

    Rgba pixel(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    void set_pixel(std::uint32_t x, std::uint32_t y, Rgba value) {
        std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
        for (int i = 0; i < 4; ++i) p[i] = value[i];
    }
};

// Decodes an image whose format is recognised from its leading bytes; PNG is the one format
// read. Every PNG colour type and depth comes out as 8-bit RGBA: grey gives R = G = B, no alpha
// gives A = 255, a 16-bit channel v becomes (v + 128) / 257. The error is the decoder's text.
// Pictures of more than kMaxImagePixels pixels are refused before any pixel is decoded.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes);

inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 27;

// Some rows of a decoded picture: `rows` is as wide as the picture and holds its rows from
// `first_row` on; `height` is the whole picture's height.
struct ImageRows {
    RgbaImage rows;
    std::uint32_t first_row = 0;
    std::uint32_t height = 0;
};

// Like decode_image, but keeps only the rows from `first_row` to `first_row + row_count`
// (fewer where the picture ends first). Every row is still decoded and checked, so a damaged
// picture fails whichever rows are asked for; the memory taken is that of the rows kept, one
// more row, and the decoder's own, whatever the picture's height.
std::expected<ImageRows, std::string> decode_image_rows(std::string_view bytes, std::uint32_t first_row,
                                                        std::uint32_t row_count);

// An 8-bit RGBA PNG file of the image.
std::expected<std::string, std::string> encode_png(const RgbaImage& image);

// Nearest-neighbour resize: target pixel (x, y) takes source pixel
// (x * width / new_width, y * height / new_height); no smoothing.
RgbaImage resize_nearest(const RgbaImage& image, std::uint32_t new_width, std::uint32_t new_height);

}  // namespace ostrel::platform
