#pragma once
// The page's files carried inside the program, each one Brotli stream, with the script hash
// sources that extend the security policy of the HTML files.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::config {

class EmbeddedAssets {
public:
    EmbeddedAssets() = default;
    EmbeddedAssets(std::map<std::string, std::string> compressed, std::vector<std::string> global_hash_sources,
                   std::map<std::string, std::vector<std::string>> page_hash_sources);

    // The plain bytes of the asset at `path` ("/index.html"); nothing for an unknown path or a
    // stream that does not decompress.
    std::optional<std::string> get(std::string_view path) const;
    // The asset paths in byte order.
    std::vector<std::string> list() const;
    // The hash sources of an HTML path: the global list, then the path's own list.
    std::vector<std::string> hash_sources(std::string_view html_path) const;

    const std::string* compressed(std::string_view path) const;

private:
    std::map<std::string, std::string, std::less<>> assets_;
    std::vector<std::string> global_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// One directive of the security policy: its name and its sources in order.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

// The policy text: "name src src; name src ..." with `script_hashes` appended to "script-src"
// and `style_hashes` to "style-src".
std::string policy_text(const std::vector<CspDirective>& policy, const std::vector<std::string>& script_hashes,
                        const std::vector<std::string>& style_hashes = {});

struct ServedAsset {
    std::string path;          // the asset that answered
    std::string body;
    std::string content_type;
    std::optional<std::string> security_policy;  // for HTML files
};

// Answers one request path of the page's origin: percent-decoded and looked up; "" and "/" mean
// "/index.html"; a path without an asset (or one that does not decode) gets the page shell.
// Nothing when even the page shell is missing.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, const std::vector<CspDirective>& policy,
                                       std::string_view request_path);

// The content type of an asset path by its extension.
std::string content_type_of(std::string_view path);

// Brotli helpers.
std::optional<std::string> brotli_decompress(std::string_view stream);

}  // namespace ostrel::config
