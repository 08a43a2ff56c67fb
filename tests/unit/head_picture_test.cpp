// The head picture's pixel work: the hat laid over the face, the cut-out of a skin, the
// nearest-neighbour enlargement, and PNG reading and writing in every colour layout.

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/account/auth_head.hpp"
#include "platform/image.hpp"
#include "support/pictures.hpp"

using ostrel::commands::head_of_skin;
using ostrel::commands::lay_over;
using ostrel::platform::decode_image;
using ostrel::platform::decode_image_rows;
using ostrel::platform::encode_png;
using ostrel::platform::resize_nearest;
using ostrel::platform::Rgba;
using ostrel::platform::RgbaImage;

namespace {

// A PNG written by libpng's simplified writer from `pixels` in `format`.
std::string simple_png(std::uint32_t width, std::uint32_t height, png_uint_32 format, const void* pixels,
                       const void* colormap = nullptr, png_uint_32 colormap_entries = 0) {
    // Zero-initialising the struct leaves libpng's opaque pointer and flags at zero, as the
    // simplified API needs for a fresh png_image.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    image.colormap_entries = colormap_entries;
    png_alloc_size_t size = 0;
    // With a null buffer, libpng only reports the needed size in `size`. The second call writes
    // into a string of that size, and resize trims it to the bytes actually written. A row stride
    // of 0 means rows are packed at width times channels.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, colormap));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap));
    out.resize(size);
    // Releases whatever libpng kept in the image's opaque state after the writes.
    png_image_free(&image);
    return out;
}

}  // namespace

// The cases pin exact bytes, so any change in the order of the float operations or in rounding
// shows. Trace of the second case: 100 x (1 - 128/255) = 100 x 0.498 = 49.8, truncated to 49.
// Likewise 150 gives 74.7, so 74, and 200 gives 99.6, so 99.
TEST(HeadPixels, HatOverFaceFollowsTheSinglePrecisionRule) {
    struct Case {
        Rgba face, hat, expected;
    };
    const std::vector<Case> cases = {
        {{255, 255, 255, 1}, {9, 9, 9, 0}, {254, 254, 254, 1}},     // (255 x a_f) / a_f falls just under 255
        {{100, 150, 200, 255}, {0, 0, 0, 128}, {49, 74, 99, 255}},  // c x (1 - 128/255), truncated
        {{10, 20, 30, 255}, {200, 100, 50, 255}, {200, 100, 50, 255}},  // an opaque hat wins
        {{10, 20, 30, 77}, {200, 100, 50, 255}, {200, 100, 50, 255}},
        {{10, 20, 30, 255}, {200, 100, 50, 0}, {10, 20, 30, 255}},      // a clear hat leaves the face
        {{10, 20, 30, 0}, {200, 100, 50, 0}, {0, 0, 0, 0}},             // nothing at all: all zero
        {{0, 0, 0, 0}, {255, 0, 0, 128}, {254, 0, 0, 128}},             // the same rounding on the hat side
    };
    // Only red and alpha of each side are printed on failure; every case differs in those four
    // values, so the message still tells which one failed.
    for (const auto& c : cases) {
        Rgba got = lay_over(c.face, c.hat);
        EXPECT_EQ(got, c.expected) << int(c.face[0]) << "," << int(c.face[3]) << " under " << int(c.hat[0]) << ","
                                   << int(c.hat[3]);
    }
}

TEST(HeadPixels, HeadIsCutFromFaceAndHatOfTheSmallestSkin) {
    // Each skin pixel carries its own coordinates in red and green, so a head pixel read from the
    // wrong place shows where it came from.
    RgbaImage skin(48, 16);
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 48; ++x)
            skin.set_pixel(x, y, {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
    // A clear hat everywhere but one opaque pixel at head (3, 5).
    for (std::uint32_t y = 8; y < 16; ++y)
        for (std::uint32_t x = 40; x < 48; ++x) skin.set_pixel(x, y, {1, 2, 3, 0});
    // Skin (43, 13) is head (3, 5) because the hat block starts at (40, 8). Only this hat pixel is
    // opaque, so every other head pixel must be the face beneath it.
    skin.set_pixel(43, 13, {250, 251, 252, 255});

    RgbaImage head = head_of_skin(skin);
    ASSERT_EQ(head.width, 8u);
    ASSERT_EQ(head.height, 8u);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            // The face is read from skin columns and rows 8 to 15, hence 8 + x and 8 + y; at (3,
            // 5) the opaque hat replaces it.
            Rgba expected = (x == 3 && y == 5) ? Rgba{250, 251, 252, 255}
                                               : Rgba{static_cast<std::uint8_t>(8 + x), static_cast<std::uint8_t>(8 + y), 7, 255};
            EXPECT_EQ(head.pixel(x, y), expected) << x << "," << y;
        }
    }
}

TEST(HeadPixels, NearestNeighbourMakesBlocksOfSixteen) {
    // x * 8 + y gives each of the 64 source pixels a distinct red value from 0 to 63, so a block
    // copied from the wrong cell is caught.
    RgbaImage small(8, 8);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) small.set_pixel(x, y, {static_cast<std::uint8_t>(x * 8 + y), 0, 0, 255});
    // 128 / 8 = 16, so each source pixel must fill a 16 x 16 block. For example, big (37, 100)
    // comes from small (37 / 16, 100 / 16) = (2, 6).
    RgbaImage big = resize_nearest(small, 128, 128);
    ASSERT_EQ(big.width, 128u);
    ASSERT_EQ(big.height, 128u);
    for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 128; ++x) ASSERT_EQ(big.pixel(x, y), small.pixel(x / 16, y / 16)) << x << "," << y;
}

TEST(Png, WrittenPictureReadsBackExactly) {
    RgbaImage image(5, 3);
    // The uint8_t cast wraps i * 17 modulo 256, which puts varied values in every channel, alpha
    // included, so any channel altered on the round trip shows.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 17);
    auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error();
    // A PNG begins with an eight-byte signature whose bytes 1 to 3 spell PNG. The IHDR type
    // follows its four-byte length at offset 12, width and height sit at 16 and 20, and bit depth
    // and colour type follow at 24 and 25.
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ((*png)[24], 8);  // bits per channel
    EXPECT_EQ((*png)[25], 6);  // RGBA
    auto back = decode_image(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 5u);
    EXPECT_EQ(back->height, 3u);
    EXPECT_EQ(back->pixels, image.pixels);

    // An image with no pixels is refused by the encoder rather than written.
    EXPECT_FALSE(encode_png(RgbaImage(0, 0)));
}

TEST(Png, EveryColourLayoutBecomesEightBitRgba) {
    {  // grey: R = G = B, no alpha gives 255
        const std::uint8_t grey[] = {0, 90, 255};
        auto image = decode_image(simple_png(3, 1, PNG_FORMAT_GRAY, grey));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->pixel(1, 0), (Rgba{90, 90, 90, 255}));
        EXPECT_EQ(image->pixel(2, 0), (Rgba{255, 255, 255, 255}));
    }
    {  // grey with alpha
        const std::uint8_t grey_alpha[] = {90, 7, 200, 255};
        auto image = decode_image(simple_png(2, 1, PNG_FORMAT_GA, grey_alpha));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->pixel(0, 0), (Rgba{90, 90, 90, 7}));
        EXPECT_EQ(image->pixel(1, 0), (Rgba{200, 200, 200, 255}));
    }
    {  // RGB without alpha
        const std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
        auto image = decode_image(simple_png(2, 1, PNG_FORMAT_RGB, rgb));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->pixel(1, 0), (Rgba{4, 5, 6, 255}));
    }
    {  // palette with transparency
        const std::uint8_t index[] = {1, 0};
        const std::uint8_t palette[] = {10, 20, 30, 40, 200, 100, 50, 255};
        // Index 1 picks the second palette entry, which is opaque. Index 0 picks the first, whose
        // alpha is 40.
        auto image = decode_image(simple_png(2, 1, PNG_FORMAT_RGBA_COLORMAP, index, palette, 2));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->pixel(0, 0), (Rgba{200, 100, 50, 255}));
        EXPECT_EQ(image->pixel(1, 0)[3], 40);
    }
    {  // 16-bit channels: (v + 128) / 257
        const std::uint16_t grey16[] = {0, 128, 129, 0x8080, 65535};
        auto image = decode_image(simple_png(5, 1, PNG_FORMAT_LINEAR_Y, grey16));
        ASSERT_TRUE(image) << image.error();
        // Traced through (v + 128) / 257: 128 gives 256 / 257 = 0; 129 gives 257 / 257 = 1; 0x8080
        // = 32896 gives 33024 / 257 = 128; 65535 gives 65663 / 257 = 255.
        const std::uint8_t expected[] = {0, 0, 1, 128, 255};
        for (std::uint32_t x = 0; x < 5; ++x)
            EXPECT_EQ(image->pixel(x, 0), (Rgba{expected[x], expected[x], expected[x], 255})) << x;
    }
}

TEST(Png, BytesThatAreNoPngFailWithTheDecodersText) {
    RgbaImage image(4, 4);
    const std::string png = encode_png(image).value();

    // Input without the PNG signature, whether empty, another format's header or plain text, gets
    // one fixed message.
    EXPECT_EQ(decode_image("").error(), "The image format could not be determined");
    EXPECT_EQ(decode_image("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00").error(), "The image format could not be determined");
    EXPECT_EQ(decode_image("<html>nope</html>").error(), "The image format could not be determined");

    // Forty bytes keep the signature and IHDR but stop inside what follows, so the failure comes
    // from the decoder itself; only a non-empty message is required.
    auto cut = decode_image(png.substr(0, 40));
    ASSERT_FALSE(cut);
    EXPECT_FALSE(cut.error().empty());

    // Flipping bits in the stored checksum leaves the header data intact, so this fails only if
    // chunk checksums are verified.
    std::string bad_crc = png;
    bad_crc[29] ^= 0x55;  // inside the IHDR checksum
    auto broken = decode_image(bad_crc);
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
}

TEST(Png, SomeRowsAreDecodedAlikeWhateverTheLayout) {
    // Every pixel different, so a row put in another row's place or a pass missed shows.
    RgbaImage image(11, 23);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    // Row y starts y x 11 x 4 = 44y bytes in. The same pointer feeds png_from_rows and gives the
    // expected slices below.
    auto row = [&](std::uint32_t y) { return image.pixels.data() + std::size_t{y} * image.width * 4; };
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "straight");
        const std::string png = ostrel::test::png_from_rows(image.width, image.height, interlaced, row);
        EXPECT_EQ(decode_image(png).value().pixels, image.pixels);
        struct Case {
            std::uint32_t first, count, kept;
        };
        // Rows 8 to 15 are read, then row 0 alone. First row 20 with count 8 keeps only rows 20,
        // 21 and 22, so 3 rows. First row 23 is one past the last, so nothing is kept. First row
        // 99 is clamped to 23 in first_row, again with nothing kept.
        for (const Case c : {Case{8, 8, 8}, Case{0, 1, 1}, Case{20, 8, 3}, Case{23, 8, 0}, Case{99, 1, 0}}) {
            auto part = decode_image_rows(png, c.first, c.count);
            ASSERT_TRUE(part) << part.error();
            // height always reports the whole picture's 23 rows, whatever slice was asked for.
            EXPECT_EQ(part->height, 23u);
            EXPECT_EQ(part->first_row, std::min(c.first, 23u));
            EXPECT_EQ(part->rows.width, 11u);
            ASSERT_EQ(part->rows.height, c.kept) << c.first;
            EXPECT_EQ(part->rows.pixels,
                      std::vector<std::uint8_t>(row(std::min(c.first, 23u)), row(std::min(c.first, 23u)) + c.kept * 44));
        }
        // Damage past the rows asked for still fails the picture.
        std::string cut = png.substr(0, png.size() - 30);
        // Rows 0 and 1 lie at the start of the data, so failing here means the decoder must go on
        // checking the stream to its end rather than stop after the last requested row.
        EXPECT_FALSE(decode_image_rows(cut, 0, 2)) << "a picture cut short";
    }
}

TEST(Png, HugeDimensionsAreRefusedBeforeDecoding) {
    // A valid header announcing 60000 x 60000 pixels, with no image data behind it.
    RgbaImage tiny(1, 1);
    std::string png = encode_png(tiny).value();
    // Writes big-endian, the byte order of PNG integers.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    // Offsets 16 and 20 are IHDR's width and height. 60000 x 60000 = 3,600,000,000 pixels, far
    // above the limit in the message.
    put32(16, 60000);
    put32(20, 60000);
    // The IHDR checksum covers type and data (bytes 12 to 29).
    put32(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
    // With the checksum made good again, the size is the only thing wrong, so the refusal must
    // come from the announced dimensions before any pixel data is sought.
    auto image = decode_image(png);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "image of 60000x60000 pixels is too large, at most 134217728 pixels");
}
