#pragma once
// PNG files made for tests, row by row, so a picture of any size costs one row of memory.

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::test {

// An 8-bit RGBA PNG of `width` by `height` pixels whose row y is the `width * 4` bytes that
// `row(y)` points to; Adam7-interlaced when `interlaced`. Unfiltered and squeezed with
// run-length deflate: rows of one colour make a huge picture only a few hundred kilobytes long.
std::string png_from_rows(std::uint32_t width, std::uint32_t height, bool interlaced,
                          const std::function<const std::uint8_t*(std::uint32_t)>& row);

}  // namespace ostrel::test
