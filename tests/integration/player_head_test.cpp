// The player head command against a local session service and skin store: the real skins, crafted
// skins with the documented pixel cases, the picture's shape, and every failure text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/account/auth_head.hpp"
#include "platform/encoding.hpp"
#include "platform/image.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"
#include "support/pictures.hpp"

using namespace ostrel::test;
using nlohmann::json;
using ostrel::commands::fetch_player_head;
using ostrel::platform::base64_decode;
using ostrel::platform::base64_encode;
using ostrel::platform::Rgba;
using ostrel::platform::RgbaImage;

namespace {

// The uuid every test asks for. The fixture's profile route ends in it, so a request for it
// reaches whatever profile the test served last.
const std::string kUuid = "cced95f30a844377b8c18e60cf1b3fea";

std::string real_skin(const std::string& name) { return real_fixture("skins/" + name); }

// The real session profile with its textures pointing at `skin_url` instead of the public store.
std::string real_profile_pointing_at(const std::string& skin_url) {
    // Assumes the fixture's first property is the textures entry. Its value is base64 of a JSON
    // object: it is decoded, given the new SKIN url, and encoded again, so the command reads it
    // the way it reads a real profile.
    json profile = json::parse(real_fixture("session/profile-with-textures.json"));
    json textures = json::parse(base64_decode(profile["properties"][0]["value"].get<std::string>()).value());
    textures["textures"]["SKIN"]["url"] = skin_url;
    profile["properties"][0]["value"] = base64_encode(textures.dump());
    return profile.dump();
}

// A profile whose only property is named textures and holds `value` as given, string or not. This
// lets the failure cases put broken base64 or wrong JSON types straight into it.
std::string profile_with_value(const json& value) {
    return json{{"id", kUuid}, {"properties", json::array({{{"name", "textures"}, {"value", value}}})}}.dump();
}

// A 64 by 32 skin: every face pixel `face`, every hat pixel `hat`, the rest opaque red.
std::string crafted_skin(Rgba face, Rgba hat, std::uint32_t width = 64, std::uint32_t height = 32) {
    RgbaImage skin(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) skin.set_pixel(x, y, {255, 0, 0, 255});
    // Rows 8 to 15 carry the head: columns 8 to 15 the face, columns 40 to 47 the hat. The bounds
    // checks let narrower or shorter skins keep what fits. At width 47 the hat's last column, 47,
    // stays red, and at height 15 row 15 is never written.
    for (std::uint32_t y = 8; y < 16 && y < height; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            if (8 + x < width) skin.set_pixel(8 + x, y, face);
            if (40 + x < width) skin.set_pixel(40 + x, y, hat);
        }
    }
    return ostrel::platform::encode_png(skin).value();
}

// A `size` by `size` skin, clear everywhere but the head's rows 8 to 15, which hold `face` and
// `hat` as crafted_skin does; even a huge one is quick to make and a few hundred kilobytes long.
std::string huge_skin(std::uint32_t size, bool interlaced, Rgba face, Rgba hat) {
    // Widened to size_t before multiplying. At 11585 a row is 46340 bytes, and only these two rows
    // exist in memory, not the 536848900 bytes of the whole picture.
    std::vector<std::uint8_t> clear(std::size_t{size} * 4, 0);
    std::vector<std::uint8_t> head_row = clear;
    for (std::uint32_t x = 0; x < 8; ++x) {
        // Each pixel is four bytes, so column c starts at byte c * 4. The face goes to columns 8
        // to 15 and the hat to 40 to 47, as in crafted_skin.
        std::copy(face.begin(), face.end(), head_row.begin() + (8 + x) * 4);
        std::copy(hat.begin(), hat.end(), head_row.begin() + (40 + x) * 4);
    }
    // png_from_rows asks for one row at a time through the callback. The callback hands out
    // head_row for rows 8 to 15 and the shared clear row otherwise, and both vectors outlive the
    // call.
    return png_from_rows(size, size, interlaced,
                         [&](std::uint32_t y) { return (y >= 8 && y < 16 ? head_row : clear).data(); });
}

// The picture behind a data URL, checked to be 128 by 128 and made of 64 uniform 16 by 16 blocks;
// answers the 8 by 8 block colours.
RgbaImage head_blocks(const std::string& data_url) {
    const std::string prefix = "data:image/png;base64,";
    // EXPECT rather than ASSERT throughout, since gtest's ASSERT macros only work in functions
    // returning void. A failure is recorded, and the function carries on or returns early.
    EXPECT_TRUE(data_url.starts_with(prefix)) << data_url.substr(0, 40);
    auto png = base64_decode(data_url.substr(prefix.size()));
    EXPECT_TRUE(png) << png.error();
    // value_or hands decode_image an empty string when base64 decoding failed; that failure was
    // already recorded just above.
    auto picture = ostrel::platform::decode_image(png.value_or(""));
    EXPECT_TRUE(picture) << picture.error();
    RgbaImage blocks(8, 8);
    // On any failure an untouched 8 by 8 picture is returned. The caller's colour checks then fail
    // instead of reading a picture of the wrong size.
    if (!picture) return blocks;
    EXPECT_EQ(picture->width, 128u);
    EXPECT_EQ(picture->height, 128u);
    if (picture->width != 128 || picture->height != 128) return blocks;
    // Every pixel must equal the top-left pixel of its 16 by 16 block; for example, pixel (37,
    // 100) is compared with (32, 96).
    for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 128; ++x)
            EXPECT_EQ(picture->pixel(x, y), picture->pixel(x / 16 * 16, y / 16 * 16)) << "block not uniform at " << x << "," << y;
    // Block (x, y) is read at (16x, 16y), so the answer holds the head as 8 by 8 pixels.
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) blocks.set_pixel(x, y, picture->pixel(x * 16, y * 16));
    return blocks;
}

class PlayerHead : public ::testing::Test {
protected:
    // The command reads its session profile base from this variable, so it must be set before any
    // call. The profile is then fetched from the base followed by the uuid.
    PlayerHead() {
        ::setenv("OSTREL_SESSION_PROFILE_URL", server.url("/session/minecraft/profile/").c_str(), 1);
        // Each test starts with a profile pointing at a served steve skin, so a bare call
        // succeeds.
        serve_skin(real_skin("steve.png"));
    }
    // Unset so that no later test sends requests to this fixture's server after the server is
    // gone.
    ~PlayerHead() override { ::unsetenv("OSTREL_SESSION_PROFILE_URL"); }

    // Tests call this again to swap the skin. The profile is re-served each time with the skin URL
    // of this fixture's own server.
    void serve_skin(const std::string& png) {
        server.on("/skins/skin.png", Reply::bytes(png).with_content_type("image/png"));
        serve_profile(real_profile_pointing_at(server.url("/skins/skin.png")));
    }
    // Sends `body` as JSON with `status`, which lets tests serve bodies that are not profiles at
    // all.
    void serve_profile(const std::string& body, int status = 200) {
        server.on("/session/minecraft/profile/" + kUuid, Reply::json(body, status));
    }

    FakeHttpServer server;
};

}  // namespace

TEST_F(PlayerHead, RealSkinsGiveTheirFaces) {
    struct Case {
        std::string skin;
        std::vector<Rgba> fifth_row;  // worked out from the skin by hand
    };
    const std::vector<Case> cases = {
        {"steve.png",
         {{180, 130, 109, 255}, {255, 255, 255, 255}, {82, 61, 137, 255}, {180, 130, 109, 255},
          {190, 140, 115, 255}, {82, 61, 137, 255}, {255, 255, 255, 255}, {170, 125, 102, 255}}},
        {"alex.png",
         {{228, 202, 169, 255}, {251, 251, 251, 255}, {35, 98, 36, 255}, {242, 218, 186, 255},
          {242, 221, 194, 255}, {35, 98, 36, 255}, {251, 251, 251, 255}, {228, 202, 169, 255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skin);
        serve_skin(real_skin(c.skin));
        // Cleared for each case, so the request checks below count only this call.
        server.clear_log();
        auto outcome = call_command("fetch_player_head", {{"uuid", kUuid}});
        ASSERT_TRUE(outcome.result) << outcome.result.error();
        // The command's text result is a JSON string whose content is the data URL.
        const std::string url = json::parse(outcome.result->text).get<std::string>();
        RgbaImage blocks = head_blocks(url);
        for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(blocks.pixel(x, 4), c.fifth_row[x]) << x;

        auto requests = server.requests();
        // Exactly two requests: first the profile, sent without an Authorization header, then the
        // skin URL the profile named.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/session/minecraft/profile/" + kUuid);
        EXPECT_FALSE(requests[0].header("Authorization"));
        EXPECT_EQ(requests[1].target, "/skins/skin.png");
    }
}

TEST_F(PlayerHead, HatIsLaidOverTheFace) {
    struct Case {
        Rgba face, hat, expected;
    };
    // An opaque hat replaces the face, and a clear hat leaves it. A face of alpha 1 under a clear
    // hat comes back with channels of 254. Black at alpha 128 over an opaque face gives 49, 74, 99
    // from 100, 150, 200, which matches keeping 127/255 of each channel and dropping the fraction.
    // Two clear layers give all zeros, losing the face's colour.
    const std::vector<Case> cases = {
        {{10, 20, 30, 255}, {200, 100, 50, 255}, {200, 100, 50, 255}},
        {{10, 20, 30, 255}, {200, 100, 50, 0}, {10, 20, 30, 255}},
        {{255, 255, 255, 1}, {0, 0, 0, 0}, {254, 254, 254, 1}},
        {{100, 150, 200, 255}, {0, 0, 0, 128}, {49, 74, 99, 255}},
        {{7, 8, 9, 0}, {1, 2, 3, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        serve_skin(crafted_skin(c.face, c.hat));
        auto url = fetch_player_head(kUuid);
        ASSERT_TRUE(url) << url.error();
        RgbaImage blocks = head_blocks(*url);
        // ASSERT stops at the first wrong pixel of a case; the message names both alphas to tell
        // the cases apart.
        for (std::uint32_t y = 0; y < 8; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) ASSERT_EQ(blocks.pixel(x, y), c.expected) << int(c.face[3]) << "/" << int(c.hat[3]);
    }
}

TEST_F(PlayerHead, SkinsTooSmallForAHeadAreRefused) {
    // 48 by 16 is the smallest size accepted, just holding hat columns 40 to 47 and head rows 8 to
    // 15. One pixel less in either direction is refused, with the size in the text.
    serve_skin(crafted_skin({1, 1, 1, 255}, {2, 2, 2, 255}, 48, 16));
    EXPECT_TRUE(fetch_player_head(kUuid));
    serve_skin(crafted_skin({1, 1, 1, 255}, {2, 2, 2, 255}, 47, 16));
    EXPECT_EQ(fetch_player_head(kUuid).error(), "Skin image is too small for a head: 47x16 pixels, at least 48x16 needed");
    serve_skin(crafted_skin({1, 1, 1, 255}, {2, 2, 2, 255}, 64, 15));
    EXPECT_EQ(fetch_player_head(kUuid).error(), "Skin image is too small for a head: 64x15 pixels, at least 48x16 needed");
}

TEST_F(PlayerHead, HugeSkinsAreReadInLittleMemory) {
    // Half a megabyte of PNG that unpacks to half a gigabyte of pixels: the head needs 8 rows of
    // them, and the command's process must not grow with the rest.
    const Rgba face{100, 150, 200, 255}, hat{0, 0, 0, 128};
    // The sizes are 8192 and 11585 square; 11585 squared times four bytes is 536848900 bytes of
    // pixels. The interlaced case spreads each row's pixels over PNG's seven interlace passes.
    struct Case {
        std::uint32_t size;
        bool interlaced;
    };
    for (const Case c : {Case{8192, false}, Case{11585, false}, Case{11585, true}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.interlaced ? " interlaced" : ""));
        const std::string skin = huge_skin(c.size, c.interlaced, face, hat);
        // 2u << 20 is 2 MiB: the skins stay small to download even though they unpack huge.
        ASSERT_LT(skin.size(), 2u << 20);
        serve_skin(skin);
        // Runs as a separate ostrel-invoke process so that its own peak memory can be read. The
        // profile URL is passed in that process's environment.
        auto out = run_invoke({"fetch_player_head", json{{"uuid", kUuid}}.dump()},
                              {{"OSTREL_SESSION_PROFILE_URL", server.url("/session/minecraft/profile/")}});
        ASSERT_EQ(out.exit_code, 0) << out.out.substr(0, 300);
        // The last output line is the answer: "ok " followed by the JSON result.
        ASSERT_TRUE(out.lines.back().starts_with("ok ")) << out.lines.back().substr(0, 300);
        RgbaImage blocks = head_blocks(json::parse(out.lines.back().substr(3)).get<std::string>());
        for (std::uint32_t y = 0; y < 8; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) ASSERT_EQ(blocks.pixel(x, y), (Rgba{49, 74, 99, 255}));
        // 128 * 1024 KiB is 128 MiB.
        EXPECT_LT(out.max_rss_kb, 128 * 1024) << "peak resident memory in KiB (a whole decoded skin costs hundreds of MiB)";
    }
}

TEST_F(PlayerHead, TheTexturesEntryIsTheFirstOneNamedSo) {
    // The real textures value, already pointing at this server's skin, is reused so that only the
    // properties list changes between cases.
    const std::string value = json::parse(real_profile_pointing_at(server.url("/skins/skin.png")))["properties"][0]["value"];
    struct Case {
        json properties;
        bool found;
    };
    // Entries that are not objects and entries with other names are passed over. The first entry
    // named textures decides, so a non-string value there fails even with a good entry after it.
    // The name match is case-sensitive. An empty list, or an object instead of a list, finds
    // nothing.
    const std::vector<Case> cases = {
        {json::array({{{"name", "other"}, {"value", "x"}}, 5, {{"name", "textures"}, {"value", value}}}), true},
        {json::array({{{"name", "textures"}, {"value", 5}}, {{"name", "textures"}, {"value", value}}}), false},
        {json::array({{{"name", "Textures"}, {"value", value}}}), false},
        {json::array(), false},
        {json::object({{"name", "textures"}, {"value", value}}), false},
    };
    for (const auto& c : cases) {
        serve_profile(json{{"properties", c.properties}}.dump());
        auto url = fetch_player_head(kUuid);
        if (c.found) EXPECT_TRUE(url) << url.error();
        else EXPECT_EQ(url.error(), "No textures property in profile") << c.properties.dump();
    }
    // A profile with no properties key at all gives the same text.
    serve_profile(R"({"id":"x"})");
    EXPECT_EQ(fetch_player_head(kUuid).error(), "No textures property in profile");
}

TEST_F(PlayerHead, EveryFailureHasItsText) {
    const std::string skin_url = server.url("/skins/skin.png");
    struct Case {
        std::string profile;
        int status;
        std::string text;
    };
    // Whatever the status, a body that is not a profile gives one parse text. A 20-character value
    // needs no padding, but a trailing '=' after it is refused, as is a 10-character value without
    // padding. A bad symbol is reported with its byte value and offset: '!' is 33, at offset 1.
    // Missing or non-string SKIN urls read as no skin URL, and a url that cannot be parsed fails
    // while the download request is built.
    const std::vector<Case> cases = {
        {"", 204, "Failed to parse profile: error decoding response body"},
        {"<html>Not Found</html>", 404, "Failed to parse profile: error decoding response body"},
        {"{\"properties\":[", 200, "Failed to parse profile: error decoding response body"},
        {profile_with_value("eyJ0ZXh0dXJlcyI6e319"), 200, "No skin URL in textures"},  // {"textures":{}}
        {profile_with_value("eyJ0ZXh0dXJlcyI6e319="), 200, "Failed to decode textures base64: Invalid padding"},
        {profile_with_value("eyJhIjoxfQ"), 200, "Failed to decode textures base64: Invalid padding"},
        {profile_with_value("e!=="), 200, "Failed to decode textures base64: Invalid symbol 33, offset 1."},
        {profile_with_value(base64_encode("not json")), 200, "Failed to parse textures JSON: expected ident at line 1 column 2"},
        {profile_with_value(base64_encode(R"({"textures":{"CAPE":{"url":"x"}}})")), 200, "No skin URL in textures"},
        {profile_with_value(base64_encode(R"({"textures":{"SKIN":{"url":5}}})")), 200, "No skin URL in textures"},
        {profile_with_value(base64_encode(R"({"textures":{"SKIN":{"url":"not a url"}}})")), 200,
         "Failed to download skin: builder error"},
    };
    for (const auto& c : cases) {
        serve_profile(c.profile, c.status);
        EXPECT_EQ(fetch_player_head(kUuid).error(), c.text) << c.profile;
    }

    serve_skin("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01");
    EXPECT_EQ(fetch_player_head(kUuid).error(), "Failed to decode skin image: The image format could not be determined");
    // A 404 for the skin is not reported as such: its HTML body goes to the image decoder and
    // fails there.
    server.on("/skins/skin.png", Reply::text("<html>gone</html>", 404));
    EXPECT_EQ(fetch_player_head(kUuid).error(), "Failed to decode skin image: The image format could not be determined");
    // A reply that ends early fails while the bytes are read, before any decoding.
    server.on("/skins/skin.png", Reply::truncated("\x89PNG", 5000));
    EXPECT_EQ(fetch_player_head(kUuid).error(), "Failed to read skin bytes: error decoding response body");
    // Half a real PNG starts like an image, so it fails in the decoder. Only the prefix is checked
    // because the decoder's detail text is left open.
    std::string cut = real_skin("steve.png");
    server.on("/skins/skin.png", Reply::bytes(cut.substr(0, cut.size() / 2)));
    auto broken = fetch_player_head(kUuid);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to decode skin image: ")) << broken.error();

    // Reset to a good profile, then the profile route is cut short so the body breaks while being
    // read. This gives the same parse text as malformed JSON.
    serve_profile(real_profile_pointing_at(skin_url));
    server.on("/session/minecraft/profile/" + kUuid, Reply::truncated("{", 100));
    EXPECT_EQ(fetch_player_head(kUuid).error(), "Failed to parse profile: error decoding response body");

    // A port that refuses connections; the download error names the skin URL.
    RefusedPort refused;
    const std::string dead = refused.url("/skin.png");
    serve_profile(real_profile_pointing_at(dead));
    EXPECT_EQ(fetch_player_head(kUuid).error(), "Failed to download skin: error sending request for url (" + dead + ")");

    // With the profile base on the refused port, the fetch itself fails. call_command's answer
    // adds the "err " prefix, and the URL shown is the base plus the uuid.
    const std::string dead_base = refused.url("/session/minecraft/profile/");
    ::setenv("OSTREL_SESSION_PROFILE_URL", dead_base.c_str(), 1);
    EXPECT_EQ(call_command("fetch_player_head", {{"uuid", kUuid}}).answer(),
              "err Failed to fetch profile: error sending request for url (" + dead_base + kUuid + ")");
}

TEST_F(PlayerHead, TheUuidStaysOneNameInTheProfileFolder) {
    // Every session path answers an empty object, so any request that goes out ends in the
    // textures error, which shows the request was made.
    server.on_prefix("/session/", Reply::json("{}"));
    for (const std::string uuid : {"../../skins/skin.png", "a/b", "x?y#z", "a b"}) {
        server.clear_log();
        EXPECT_EQ(fetch_player_head(uuid).error(), "No textures property in profile") << uuid;
        ASSERT_EQ(server.total_requests(), 1u);
        const std::string target = server.requests()[0].target;
        EXPECT_TRUE(target.starts_with("/session/minecraft/profile/")) << target;
        // 27 is the length of "/session/minecraft/profile/". No slash may follow it, so the uuid
        // cannot add path levels or climb them.
        EXPECT_EQ(target.find('/', 27), std::string::npos) << target;
        // Percent-decoding the last segment gives the uuid back unchanged, with spaces, slashes, ?
        // and # included.
        EXPECT_EQ(percent_decode(target.substr(27)), uuid);
    }
    server.clear_log();
    // "." and ".." are refused while the request is built; the count below shows that nothing was
    // sent for them.
    EXPECT_EQ(fetch_player_head("..").error(), "Failed to fetch profile: builder error");
    EXPECT_EQ(fetch_player_head(".").error(), "Failed to fetch profile: builder error");
    EXPECT_EQ(server.total_requests(), 0u);
    // Without a uuid key the argument check answers before the command runs.
    EXPECT_EQ(call_command("fetch_player_head", json::object()).answer(),
              "err invalid args `uuid` for command `fetch_player_head`: command fetch_player_head missing required key uuid");
}
