// The embedded page: Brotli streams by path, the page shell for unknown paths, content types
// and the security policy header with the script hash sources.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "config/app_config.hpp"

using namespace ostrel::config;

namespace {

// The buffer is sized for the encoder's worst case plus slack. size goes in as the capacity and
// comes back as the bytes written, and the buffer is then cut to that length.
std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

const std::string kIndex = "<!doctype html><title>Ostrel Launcher</title><div id=root></div>";

EmbeddedAssets sample() {
    // Every seventh byte gets a letter, so the 300000-byte body is not one uniform run.
    std::string big(300000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    // One entry is not Brotli at all. Two hash sources apply to every page, and one more belongs
    // to /index.html alone.
    return EmbeddedAssets({{"/index.html", compress(kIndex)},
                           {"/assets/index-AbCdEf12.js", compress("console.log(1)")},
                           {"/assets/big-00000000.js", compress(big)},
                           {"/assets/index-D0gNHoMb.css", compress("body{}")},
                           {"/assets/with space.js", compress("1")},
                           {"/assets/broken.js", "not brotli at all"}},
                          {"'sha256-one'", "'sha256-two'"}, {{"/index.html", {"'sha256-page'"}}});
}

// Built once from an empty asset set, kept in a static, and shared by every serve_asset call
// below.
const std::vector<CspDirective>& policy() {
    static const auto c = build_app_context(EmbeddedAssets());
    return c.config.security_policy;
}

}  // namespace

TEST(EmbeddedAssets, ReadsListsAndHashes) {
    auto assets = sample();
    EXPECT_EQ(assets.get("/assets/index-AbCdEf12.js"), "console.log(1)");
    EXPECT_EQ(assets.get("/assets/big-00000000.js")->size(), 300000u);
    EXPECT_FALSE(assets.get("/missing.js").has_value());
    EXPECT_FALSE(assets.get("/assets/broken.js").has_value());
    // The undecodable entry is still listed and counted among the six.
    EXPECT_EQ(assets.list().front(), "/assets/big-00000000.js");
    EXPECT_EQ(assets.list().size(), 6u);
    // The sources for every page come first, then the path's own. A path with none of its own gets
    // only the shared two.
    EXPECT_EQ(assets.hash_sources("/index.html"),
              (std::vector<std::string>{"'sha256-one'", "'sha256-two'", "'sha256-page'"}));
    EXPECT_EQ(assets.hash_sources("/other.html"), (std::vector<std::string>{"'sha256-one'", "'sha256-two'"}));
}

TEST(EmbeddedAssets, PageShellAnswersRootsAndUnknownPaths) {
    auto assets = sample();
    // Roots, unknown paths, a stored but undecodable asset, and traversal or encoded-NUL paths are
    // all expected to get the page shell.
    for (std::string path : {"", "/", "/index.html", "/games/12", "/favicon.svg", "/assets/broken.js", "/%2e%2e/x",
                             "/../../etc/passwd", "/index.html%00"}) {
        auto served = serve_asset(assets, policy(), path);
        ASSERT_TRUE(served.has_value()) << path;
        EXPECT_EQ(served->path, "/index.html") << path;
        EXPECT_EQ(served->body, kIndex) << path;
        EXPECT_EQ(served->content_type, "text/html") << path;
        // Only the HTML shell carries the policy. Its script-src lists 'self' and then all three
        // hash sources in order.
        ASSERT_TRUE(served->security_policy.has_value());
        EXPECT_NE(served->security_policy->find("script-src 'self' 'sha256-one' 'sha256-two' 'sha256-page';"),
                  std::string::npos);
        EXPECT_NE(served->security_policy->find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    }
}

TEST(EmbeddedAssets, FilesWithTheirTypes) {
    auto assets = sample();
    auto js = serve_asset(assets, policy(), "/assets/index-AbCdEf12.js");
    EXPECT_EQ(js->content_type, "text/javascript");
    EXPECT_EQ(js->body, "console.log(1)");
    EXPECT_FALSE(js->security_policy.has_value());
    EXPECT_EQ(serve_asset(assets, policy(), "/assets/index-D0gNHoMb.css")->content_type, "text/css");
    // The request path is percent-decoded before lookup, and the served path reports the decoded
    // name.
    auto spaced = serve_asset(assets, policy(), "/assets/with%20space.js");
    EXPECT_EQ(spaced->path, "/assets/with space.js");
    // With no index page, even the root gets nothing.
    EXPECT_EQ(serve_asset(EmbeddedAssets(), policy(), "/"), std::nullopt);
}

TEST(EmbeddedAssets, HtmlIsReadAsUtf8) {
    // The invalid byte 0xFF becomes U+FFFD (EF BF BD), while the valid three-byte sequence passes
    // through unchanged.
    EmbeddedAssets assets({{"/index.html", compress("<p>\xff ok \xe4\xb8\xad</p>")}}, {}, {});
    EXPECT_EQ(serve_asset(assets, policy(), "/")->body, "<p>\xef\xbf\xbd ok \xe4\xb8\xad</p>");
}
