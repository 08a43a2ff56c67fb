#pragma once
// The URL parser's one job for the launcher: the written form of an absolute URL.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::http {

// The WHATWG serialisation of an absolute URL (scheme and host lower-cased, default port
// dropped, an empty path written "/"), or nothing when the text is no absolute URL.
std::optional<std::string> normalize_url(std::string_view url);

}  // namespace ostrel::http
