#include "commands/account/auth_head.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/endpoints.hpp"
#include "models/json_value.hpp"
#include "platform/encoding.hpp"
#include "platform/http.hpp"

namespace ostrel::commands {

namespace {

using nlohmann::json;
using models::json_member;
using models::json_text_member;

constexpr std::uint32_t kHeadSize = 8;
constexpr std::uint32_t kFaceX = 8, kHatX = 40, kHeadY = 8;
constexpr std::uint32_t kPictureSize = 128;

// The uuid as one path segment of the profile URL: bytes other than letters, digits and
// "-._~" are escaped, so the name can only ever address a profile; "." and ".." would still
// climb out of the profile folder and are refused.
std::expected<std::string, std::string> profile_url(const std::string& uuid) {
    if (uuid == "." || uuid == "..") return std::unexpected(std::string(http::kBuilderErrorText));
    return config::endpoint(config::kSessionProfileUrl) + platform::percent_encode_segment(uuid);
}


// The "value" of the first property named "textures", when it is a text.
const std::string* textures_value(const json& profile) {
    const json* properties = json_member(profile, "properties");
    if (properties == nullptr || !properties->is_array()) return nullptr;
    for (const json& property : *properties) {
        const json* name = json_member(property, "name");
        if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>() != "textures") continue;
        const json* value = json_member(property, "value");
        return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
    }
    return nullptr;
}

// The whole body of a GET, whatever its status. Errors: `unsent` or, for a body that broke off,
// `unread`, followed by the client's text.
std::expected<std::string, std::string> get_body(const std::string& url, const char* unsent, const char* unread) {
    http::Request request;
    request.url = url;
    auto response = http::fetch(request);
    if (!response) {
        const char* words = response.error().kind == http::ErrorKind::Decode ? unread : unsent;
        return std::unexpected(words + response.error().text);
    }
    return std::move(response->body);
}

std::uint8_t truncate_to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

}  // namespace

platform::Rgba lay_over(platform::Rgba face, platform::Rgba hat) {
    // Every step is one single-precision operation, in this order; the results are truncated.
    const float a_h = static_cast<float>(hat[3]) / 255.0f;
    const float a_f = static_cast<float>(face[3]) / 255.0f;
    const float k = 1.0f - a_h;
    const float face_part = a_f * k;
    const float a = face_part + a_h;
    if (a == 0.0f) return {0, 0, 0, 0};
    platform::Rgba out{};
    for (int c = 0; c < 3; ++c) {
        const float under = static_cast<float>(face[c]) * a_f;
        const float under_kept = under * k;
        const float over = static_cast<float>(hat[c]) * a_h;
        const float sum = under_kept + over;
        out[c] = truncate_to_byte(sum / a);
    }
    out[3] = truncate_to_byte(a * 255.0f);
    return out;
}

platform::RgbaImage head_of_skin(const platform::RgbaImage& skin, std::uint32_t first_row) {
    platform::RgbaImage head(kHeadSize, kHeadSize);
    for (std::uint32_t y = 0; y < kHeadSize; ++y) {
        const std::uint32_t row = kHeadY + y - first_row;
        for (std::uint32_t x = 0; x < kHeadSize; ++x)
            head.set_pixel(x, y, lay_over(skin.pixel(kFaceX + x, row), skin.pixel(kHatX + x, row)));
    }
    return head;
}

std::expected<std::string, std::string> fetch_player_head(const std::string& uuid) {
    // The public profile, whatever its status.
    auto url = profile_url(uuid);
    if (!url) return std::unexpected("Failed to fetch profile: " + url.error());
    auto profile_body = get_body(*url, "Failed to fetch profile: ", "Failed to parse profile: ");
    if (!profile_body) return std::unexpected(std::move(profile_body.error()));
    auto profile = models::parse_json(*profile_body);
    if (!profile) return std::unexpected("Failed to parse profile: " + std::string(http::kBrokenBodyText));

    // Its textures entry: Base64 of a JSON document that names the skin.
    const std::string* encoded = textures_value(*profile);
    if (encoded == nullptr) return std::unexpected(std::string("No textures property in profile"));
    auto decoded = platform::base64_decode(*encoded);
    if (!decoded) return std::unexpected("Failed to decode textures base64: " + decoded.error());
    auto textures = models::parse_json(*decoded);
    if (!textures) return std::unexpected("Failed to parse textures JSON: " + textures.error());
    const json* skin_url = nullptr;
    if (const json* all = json_member(*textures, "textures"))
        if (const json* skin = json_member(*all, "SKIN")) skin_url = json_member(*skin, "url");
    if (skin_url == nullptr || !skin_url->is_string()) return std::unexpected(std::string("No skin URL in textures"));

    // The skin picture.
    auto skin_body = get_body(skin_url->get<std::string>(), "Failed to download skin: ", "Failed to read skin bytes: ");
    if (!skin_body) return std::unexpected(std::move(skin_body.error()));
    // Only the head's eight rows are kept: a skin of any height costs the memory of those rows.
    auto skin = platform::decode_image_rows(*skin_body, kHeadY, kHeadSize);
    skin_body->clear();
    skin_body->shrink_to_fit();
    if (!skin) return std::unexpected("Failed to decode skin image: " + skin.error());
    if (skin->rows.width < kHatX + kHeadSize || skin->height < kHeadY + kHeadSize) {
        return std::unexpected("Skin image is too small for a head: " + std::to_string(skin->rows.width) + "x" +
                               std::to_string(skin->height) + " pixels, at least 48x16 needed");
    }

    auto picture = platform::resize_nearest(head_of_skin(skin->rows, skin->first_row), kPictureSize, kPictureSize);
    auto png = platform::encode_png(picture);
    if (!png) return std::unexpected("Failed to encode PNG: " + png.error());
    return "data:image/png;base64," + platform::base64_encode(*png);
}

}  // namespace ostrel::commands
