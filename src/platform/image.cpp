/*
 * Decodes PNG bytes into 8-bit RGBA rows and encodes RGBA images as PNG through libpng, and
 * resizes images by nearest neighbour. Each call builds a heap state (ReadState or WriteState)
 * whose pointer libpng carries as both its error and its I/O pointer: the callbacks read from or
 * append to that state, and on_error stores the message and jumps back to the setjmp in run_read
 * or run_write, which then returns false. The public functions create the libpng structs, run that
 * step and turn the state's result or error text into the returned expected. decode_image_rows
 * checks the PNG signature before libpng sees any byte, and decode_image is that call asking for
 * every row.
 */
#include "platform/image.hpp"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>

#include <png.h>

namespace ostrel::platform {

namespace {

// libpng reports errors through a callback that must not return; it jumps back to the setjmp
// in run_read / run_write. Everything those functions touch lives in these heap states, so the
// jump skips no destructor and no local is read after it.
struct ReadState {
    std::string_view input;
    std::size_t offset = 0;
    std::string error;
    std::string refusal;  // the text of a refusal of our own, handed to png_error
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    std::uint32_t first_row = 0;  // the rows kept: [first_row, end_row)
    std::uint32_t end_row = 0;
    std::vector<std::uint8_t> kept;     // the rows kept, four bytes a pixel
    std::vector<std::uint8_t> scratch;  // where every other row is decoded, one after another

    ~ReadState() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

struct WriteState {
    std::string out;
    std::string error;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;

    ~WriteState() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

template <class State>
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<State*>(png_get_error_ptr(png));
    state->error = message != nullptr ? message : "PNG error";
    // png_longjmp does not return: control comes back at the setjmp with value 1, so run_read or
    // run_write returns false and the caller moves state->error out.
    png_longjmp(png, 1);
}

// Warnings are dropped; only a png_error ends a call.
void on_warning(png_structp, png_const_charp) {}

void read_input(png_structp png, png_bytep out, png_size_t count) {
    auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
    // The test compares the bytes left against count, so offset + count is never formed and cannot
    // overflow; png_error does not return, so the memcpy never reads past the input.
    if (state->input.size() - state->offset < count) png_error(png, "unexpected end of file");
    std::memcpy(out, state->input.data() + state->offset, count);
    state->offset += count;
}

void write_output(png_structp png, png_bytep data, png_size_t count) {
    auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
    state->out.append(reinterpret_cast<const char*>(data), count);
}

// Output goes to a string in memory, so a flush has nothing to do.
void flush_output(png_structp) {}

bool run_read(ReadState& s, std::uint32_t row_count) {
    // setjmp returns nonzero only when on_error jumps back; everything set after this point lives
    // in s, so its values are still valid after the jump.
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &s, read_input);
    png_read_info(s.png, s.info);

    int depth = 0;
    int color = 0;
    int interlace = 0;
    png_get_IHDR(s.png, s.info, &s.width, &s.height, &depth, &color, &interlace, nullptr, nullptr);
    // The product is taken in 64 bits so that large dimensions cannot wrap: 16384 x 8192 (exactly
    // 2^27) is accepted, 16384 x 8193 is refused.
    if (std::uint64_t{s.width} * s.height > kMaxImagePixels) {
        s.refusal = "image of " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                    " pixels is too large, at most " + std::to_string(kMaxImagePixels) + " pixels";
        // The text is kept in the state so the pointer handed to png_error stays valid while
        // on_error copies it into error.
        png_error(s.png, s.refusal.c_str());
    }

    // tRNS is read before any transform: a palette or colour key with transparency becomes a real
    // alpha channel, and only a picture with neither alpha nor tRNS gets an opaque filler, so
    // every colour type ends with four channels.
    const bool has_trns = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
    if (has_trns) png_set_tRNS_to_alpha(s.png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s.png);
    // For 16-bit pictures the filler is given at 16 bits and then scaled like the other channels:
    // 0xFFFF becomes (65535 + 128) / 257 = 255.
    if ((color & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns)
        png_set_add_alpha(s.png, depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
    // A 16-bit channel v becomes (v + 128) / 257: libpng's scaling rounds exactly so.
    if (depth == 16) png_set_scale_16(s.png);
    // Gives 7 for an Adam7-interlaced picture and 1 otherwise, and turns on the merging of passes
    // into whole rows.
    const int passes = png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);

    // Checked after png_read_update_info, so any layout that the transforms did not bring to RGBA
    // with 8 bits a channel is refused before rows are read.
    if (png_get_channels(s.png, s.info) != 4 || png_get_bit_depth(s.png, s.info) != 8)
        png_error(s.png, "unsupported PNG pixel layout");
    const std::size_t row_bytes = png_get_rowbytes(s.png, s.info);
    // Clamping keeps the subtraction below from wrapping. With height 100, first_row 90 and
    // row_count 20, end_row is 100 and 10 rows are kept; with first_row 150, first_row becomes 100
    // and no row is kept.
    s.first_row = std::min<std::uint32_t>(s.first_row, s.height);
    s.end_row = s.first_row + std::min<std::uint32_t>(row_count, s.height - s.first_row);
    s.kept.resize(row_bytes * (s.end_row - s.first_row));
    // One row is enough for scratch, since each row outside the range overwrites the one before.
    s.scratch.resize(row_bytes);
    // An interlaced picture comes in passes, each adding pixels to rows read before: every pass
    // goes over all rows, and a kept row collects its pixels in its own place.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < s.height; ++y) {
            const bool keep = y >= s.first_row && y < s.end_row;
            png_read_row(s.png, keep ? s.kept.data() + row_bytes * (y - s.first_row) : s.scratch.data(), nullptr);
        }
    }
    return true;
}

bool run_write(WriteState& s, const RgbaImage& image) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_write_fn(s.png, &s, write_output, flush_output);
    // The header matches the buffer layout that encode_png checked: 8 bits a channel, RGBA, no
    // interlacing.
    png_set_IHDR(s.png, s.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(s.png, s.info);
    // Reads each row through the pointers that encode_png placed in s.rows.
    png_write_image(s.png, s.rows.data());
    png_write_end(s.png, nullptr);
    return true;
}

std::expected<ImageRows, std::string> decode_png(std::string_view bytes, std::uint32_t first_row,
                                                 std::uint32_t row_count) {
    auto state = std::make_unique<ReadState>();
    state->input = bytes;
    state->first_row = first_row;
    // state.get() becomes the error pointer that on_error<ReadState> casts back.
    state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error<ReadState>, on_warning);
    if (state->png == nullptr) return std::unexpected(std::string("cannot set up the PNG decoder"));
    state->info = png_create_info_struct(state->png);
    if (state->info == nullptr) return std::unexpected(std::string("cannot set up the PNG decoder"));
    // On failure, error holds libpng's message, or the refusal text when the picture was too
    // large.
    if (!run_read(*state, row_count)) return std::unexpected(std::move(state->error));

    ImageRows out;
    out.first_row = state->first_row;
    // height is that of the whole picture, while rows.height counts only the rows kept, which is 0
    // when first_row was at or past the end.
    out.height = state->height;
    out.rows.width = state->width;
    out.rows.height = state->end_row - state->first_row;
    out.rows.pixels = std::move(state->kept);
    return out;
}

}  // namespace

std::expected<ImageRows, std::string> decode_image_rows(std::string_view bytes, std::uint32_t first_row,
                                                        std::uint32_t row_count) {
    static constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Input shorter than the 8-byte signature fails here too, before memcmp could read past it.
    if (bytes.size() < sizeof kPngSignature || std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0)
        return std::unexpected(std::string("The image format could not be determined"));
    return decode_png(bytes, first_row, row_count);
}

std::expected<RgbaImage, std::string> decode_image(std::string_view bytes) {
    // UINT32_MAX asks for every row; run_read clamps it to the picture's height.
    auto all = decode_image_rows(bytes, 0, UINT32_MAX);
    if (!all) return std::unexpected(std::move(all.error()));
    return std::move(all->rows);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
    // The expected size is computed in size_t, so width * height * 4 is not cut to 32 bits.
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(std::string("pixel buffer does not match the image size"));
    auto state = std::make_unique<WriteState>();
    state->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error<WriteState>, on_warning);
    if (state->png == nullptr) return std::unexpected(std::string("cannot set up the PNG encoder"));
    state->info = png_create_info_struct(state->png);
    if (state->info == nullptr) return std::unexpected(std::string("cannot set up the PNG encoder"));
    state->rows.resize(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        state->rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
    if (!run_write(*state, image)) return std::unexpected(std::move(state->error));
    return std::move(state->out);
}

RgbaImage resize_nearest(const RgbaImage& image, std::uint32_t new_width, std::uint32_t new_height) {
    RgbaImage out(new_width, new_height);
    // An empty source gives a target of the requested size filled with zeros.
    if (image.width == 0 || image.height == 0) return out;
    for (std::uint32_t y = 0; y < new_height; ++y) {
        // sy = floor(y * height / new_height) is always below height because y < new_height:
        // shrinking 4 rows to 2 takes rows 0 and 2. When new_height is 0 the loop does not run, so
        // nothing is divided by zero.
        const auto sy = static_cast<std::uint32_t>(std::uint64_t{y} * image.height / new_height);
        for (std::uint32_t x = 0; x < new_width; ++x) {
            const auto sx = static_cast<std::uint32_t>(std::uint64_t{x} * image.width / new_width);
            out.set_pixel(x, y, image.pixel(sx, sy));
        }
    }
    return out;
}

}  // namespace ostrel::platform
