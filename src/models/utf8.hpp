#pragma once
// Bytes that should be UTF-8 (file names, paths) made into valid UTF-8 text.

#include <string>
#include <string_view>

namespace ostrel::models {

// Each maximal ill-formed part becomes one U+FFFD; valid sequences are kept as they are.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel::models
