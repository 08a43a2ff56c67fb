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
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes);

// An 8-bit RGBA PNG file of the image.
std::expected<std::string, std::string> encode_png(const RgbaImage& image);

// Nearest-neighbour resize: target pixel (x, y) takes source pixel
// (x * width / new_width, y * height / new_height); no smoothing.
RgbaImage resize_nearest(const RgbaImage& image, std::uint32_t new_width, std::uint32_t new_height);

}  // namespace ostrel::platform
