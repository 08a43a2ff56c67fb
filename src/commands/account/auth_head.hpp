#pragma once
// The player's head picture: the face of the player's skin with the hat layer laid over it,
// 128 by 128 pixels, as a PNG data URL.

#include <expected>
#include <string>

#include "platform/image.hpp"

namespace ostrel::commands {

// Reads the player's session profile, follows its textures to the skin and answers
// "data:image/png;base64,..." of the head.
std::expected<std::string, std::string> fetch_player_head(const std::string& uuid);

// One head pixel: `hat` laid over `face` by the "over" rule on unpremultiplied colours, in
// single precision, every result truncated.
platform::Rgba lay_over(platform::Rgba face, platform::Rgba hat);

// The 8 by 8 head of a skin at least 48 pixels wide and 16 high: the face at (8, 8) under the
// hat layer at (40, 8). `skin` holds the skin's rows from `first_row` on, rows 8 to 15 among them.
platform::RgbaImage head_of_skin(const platform::RgbaImage& skin, std::uint32_t first_row = 0);

}  // namespace ostrel::commands
