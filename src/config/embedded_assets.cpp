/*
 * Serves the page from Brotli-compressed assets held in memory. EmbeddedAssets keeps each asset's
 * compressed bytes by path, plus hash sources that apply either to every HTML page or to one page.
 * get decompresses on every call, and nothing decompressed is kept. serve_asset is the request
 * path: it percent-decodes the path, falls back to /index.html for the root or any path it cannot
 * serve, picks a content type by extension, and for HTML builds the security policy text from the
 * configured directives and that page's hash sources.
 */
#include "config/embedded_assets.hpp"

#include <brotli/decode.h>

#include "models/text.hpp"
#include "platform/encoding.hpp"

namespace ostrel::config {

// The two maps are rebuilt from the arguments' element ranges rather than moved, so the members
// can be of other map types than the parameters; the lookups below pass a string_view straight to
// find.
EmbeddedAssets::EmbeddedAssets(std::map<std::string, std::string> compressed,
                               std::vector<std::string> global_hash_sources,
                               std::map<std::string, std::vector<std::string>> page_hash_sources)
    : assets_(compressed.begin(), compressed.end()),
      global_hashes_(std::move(global_hash_sources)),
      page_hashes_(page_hash_sources.begin(), page_hash_sources.end()) {}

// Answers nullptr unless `path` is an exact key. The pointer refers into this object's storage and
// lives as long as the object does.
const std::string* EmbeddedAssets::compressed(std::string_view path) const {
    auto it = assets_.find(path);
    return it == assets_.end() ? nullptr : &it->second;
}

// Decompresses afresh on each call. nullopt covers both a missing path and a stream that fails to
// decode, so a caller cannot tell the two apart.
std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    const std::string* stream = compressed(path);
    if (stream == nullptr) return std::nullopt;
    return brotli_decompress(*stream);
}

// Paths come out in the key order of the asset map.
std::vector<std::string> EmbeddedAssets::list() const {
    std::vector<std::string> out;
    for (const auto& [path, _] : assets_) out.push_back(path);
    return out;
}

// Global sources come first, then the page's own; a page without an entry gets only the global
// ones. Duplicates are kept.
std::vector<std::string> EmbeddedAssets::hash_sources(std::string_view html_path) const {
    std::vector<std::string> out = global_hashes_;
    if (auto it = page_hashes_.find(html_path); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

// Decodes in 64 KiB passes: each pass fills the stack buffer, appends what was written, and
// repeats while the decoder asks for more output room. A 150 KiB asset takes three passes of 64,
// 64 and 22 KiB, the last ending in success.
std::optional<std::string> brotli_decompress(std::string_view stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    // If the decoder cannot be created, the caller gets the same nullopt as for a bad stream.
    if (state == nullptr) return std::nullopt;
    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
    size_t avail_in = stream.size();
    BrotliDecoderResult result;
    do {
        uint8_t buffer[1 << 16];
        uint8_t* next_out = buffer;
        size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The state is freed before the result is judged, so both the failing and the succeeding
    // return leave nothing allocated.
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early or carries bytes after its end is not a valid asset.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

// Joins the directives with "; ", each written as its name followed by its sources separated by
// spaces. For example, default-src with 'self' followed by script-src with 'self' and one script
// hash H gives "default-src 'self'; script-src 'self' H". Without a script-src directive, script
// hashes are dropped, and an empty policy gives an empty string. serve_asset passes the page's
// hash sources as script hashes only.
std::string policy_text(const std::vector<CspDirective>& policy, const std::vector<std::string>& script_hashes,
                        const std::vector<std::string>& style_hashes) {
    std::string out;
    for (const auto& d : policy) {
        if (!out.empty()) out += "; ";
        out += d.name;
        auto add = [&](const std::vector<std::string>& sources) {
            for (const auto& s : sources) out += " " + s;
        };
        add(d.sources);
        if (d.name == "script-src") add(script_hashes);
        if (d.name == "style-src") add(style_hashes);
    }
    return out;
}

// The suffix match is case-sensitive, so "LOGO.PNG" falls through to application/octet-stream.
std::string content_type_of(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html") || ends(".htm")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".webp")) return "image/webp";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".ttf")) return "font/ttf";
    if (ends(".wasm")) return "application/wasm";
    if (ends(".txt")) return "text/plain";
    return "application/octet-stream";
}

// Answers nullopt only when /index.html itself is missing or fails to decode.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, const std::vector<CspDirective>& policy,
                                       std::string_view request_path) {
    std::string path = platform::percent_decode(request_path);
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<std::string> body = assets.get(path);
    // Any path that is missing or fails to decode is served as the index page under the path
    // "/index.html", so it gets text/html and that page's policy; "/settings/audio" ends up this
    // way.
    if (!body) {
        path = "/index.html";
        body = assets.get(path);
        if (!body) return std::nullopt;
    }
    // The policy starts empty; only HTML responses get one.
    ServedAsset served{path, std::move(*body), content_type_of(path), std::nullopt};
    if (served.content_type == "text/html") {
        // HTML is read as UTF-8: what does not decode becomes the replacement character.
        served.body = models::utf8_lossy(served.body);
        served.security_policy = policy_text(policy, assets.hash_sources(path));
    }
    return served;
}

}  // namespace ostrel::config
