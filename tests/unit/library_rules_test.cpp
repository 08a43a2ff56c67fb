/*
 * Checks the install step's library filtering and Maven coordinate handling. A table of
 * hand-written library objects is run against the Windows and Linux x64 platforms. A real version
 * profile fixture then checks that filtering keeps and drops the expected entries per system. A
 * second table checks how a coordinate and a repository base become a relative jar path and a
 * download URL.
 */
#include "commands/install/library_rules.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace ostrel::commands {
namespace {

using nlohmann::json;

// One table row: a label printed on failure, the library's JSON text, and whether it must be kept
// on Windows x64 and on Linux x64.
struct RuleCase {
    const char* what;
    const char* library;
    bool windows;
    bool linux;
};

TEST(LibraryAllowed, RulesOnWindowsAndLinux) {
    // The rows imply these rules. A library without a rules array is kept; with one, it is kept
    // only if the last matching rule allows it, so an empty array drops it. An os name must match
    // exactly, case included; arch matches only x64 spellings; a non-text name or a non-object os
    // sets no condition. A missing or non-text action counts as allow, other text than "allow"
    // forbids, and a rule that is not an object acts as a matching allow.
    const RuleCase cases[] = {
        {"no rules", R"({"name":"a:b:1"})", true, true},
        {"rules null", R"({"rules":null})", true, true},
        {"rules not an array", R"({"rules":{"action":"disallow"}})", true, true},
        {"library not an object", R"("text")", true, true},
        {"empty rules", R"({"rules":[]})", false, false},
        {"allow without os", R"({"rules":[{"action":"allow"}]})", true, true},
        {"allow, then other action for osx", R"({"rules":[{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}]})",
         true, true},
        {"only allow osx", R"({"rules":[{"action":"allow","os":{"name":"osx"}}]})", false, false},
        {"allow, then disallow windows", R"({"rules":[{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}]})",
         false, true},
        {"allow, then disallow linux", R"({"rules":[{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}]})",
         true, false},
        {"only allow windows", R"({"rules":[{"action":"allow","os":{"name":"windows"}}]})", true, false},
        {"only allow linux", R"({"rules":[{"action":"allow","os":{"name":"linux"}}]})", false, true},
        {"capital W", R"({"rules":[{"action":"allow","os":{"name":"Windows"}}]})", false, false},
        {"arch x86", R"({"rules":[{"action":"allow","os":{"arch":"x86"}}]})", false, false},
        {"arch arm64", R"({"rules":[{"action":"allow","os":{"arch":"arm64"}}]})", false, false},
        {"arch x64", R"({"rules":[{"action":"allow","os":{"arch":"x64"}}]})", true, true},
        {"arch amd64", R"({"rules":[{"action":"allow","os":{"arch":"amd64"}}]})", true, true},
        {"arch x86_64", R"({"rules":[{"action":"allow","os":{"arch":"x86_64"}}]})", true, true},
        {"name and arch both needed", R"({"rules":[{"action":"allow","os":{"name":"windows","arch":"x86"}}]})", false,
         false},
        {"name not a text matches any", R"({"rules":[{"action":"allow","os":{"name":5}}]})", true, true},
        {"action a number", R"({"rules":[{"action":1}]})", true, true},
        {"no action", R"({"rules":[{"os":{"name":"windows"}}]})", true, false},
        {"action in capitals forbids", R"({"rules":[{"action":"ALLOW"}]})", false, false},
        {"bare text rule", R"({"rules":["x"]})", true, true},
        {"os a bare text", R"({"rules":[{"action":"allow","os":"osx"}]})", true, true},
        {"os null with disallow", R"({"rules":[{"action":"allow"},{"action":"disallow","os":null}]})", false, false},
        {"other keys ignored", R"({"rules":[{"action":"allow","features":{"is_demo_user":true}}]})", true, true},
    };
    for (const auto& c : cases) {
        auto lib = json::parse(c.library);
        EXPECT_EQ(library_allowed(lib, kWindowsX64), c.windows) << c.what;
        EXPECT_EQ(library_allowed(lib, kLinuxX64), c.linux) << c.what;
    }
}

TEST(LibraryAllowed, RealProfileKeepsTheExpectedLibraries) {
    // The checks on this fixture are counts and two known names, not a full list.
    auto profile = json::parse(ostrel::test::real_fixture("vanilla/1.20.1.json"));
    std::size_t windows = 0, linux = 0;
    bool linux_has_epoll = false, windows_has_objc = false;
    for (const auto& lib : profile["libraries"]) {
        const auto& name = lib["name"].get_ref<const std::string&>();
        if (library_allowed(lib, kWindowsX64)) {
            ++windows;
            windows_has_objc = windows_has_objc || name.find("java-objc-bridge") != std::string::npos;
        }
        if (library_allowed(lib, kLinuxX64)) {
            ++linux;
            linux_has_epoll = linux_has_epoll || name.find("netty-transport-native-epoll") != std::string::npos;
        }
    }
    EXPECT_GT(windows, 0u);
    EXPECT_GT(linux, 0u);
    // Keeping fewer than the whole list on Windows shows that some entries are limited to other
    // systems.
    EXPECT_LT(windows, profile["libraries"].size());
    // The objc bridge must be dropped on Windows and the epoll transport kept on Linux, so the
    // filter has to act per system on this real profile.
    EXPECT_FALSE(windows_has_objc);
    EXPECT_TRUE(linux_has_epoll);
}

TEST(MavenArtifact, PathsAndUrls) {
    struct Case {
        const char* name;
        const char* repo;
        const char* path;
        const char* url;
    } cases[] = {
        {"grp.sub:demo:1.2.3:natives-windows", "https://r.example/",
         "grp/sub/demo/1.2.3/demo-1.2.3-natives-windows.jar",
         "https://r.example/grp/sub/demo/1.2.3/demo-1.2.3-natives-windows.jar"},
        {"a.b.c:art:2", "https://r.example//", "a/b/c/art/2/art-2.jar", "https://r.example/a/b/c/art/2/art-2.jar"},
        {"g:a:1:", "https://r.example", "g/a/1/a-1.jar", "https://r.example/g/a/1/a-1.jar"},
        {"g:a:1:cls:extra", "https://r.example/", "g/a/1/a-1-cls.jar", "https://r.example/g/a/1/a-1-cls.jar"},
        {"g:a:1@zip", "https://r.example/", "g/a/1@zip/a-1@zip.jar", "https://r.example/g/a/1@zip/a-1@zip.jar"},
        {"g:a", "https://r.example/", "g:a", ""},
        {"plain", "https://r.example/", "plain", ""},
        {"g:a:1", "", "g/a/1/a-1.jar", "/g/a/1/a-1.jar"},
        {"net.fabricmc:sponge-mixin:0.12.5+mixin.0.8.5", "https://maven.fabricmc.net/",
         "net/fabricmc/sponge-mixin/0.12.5+mixin.0.8.5/sponge-mixin-0.12.5+mixin.0.8.5.jar",
         "https://maven.fabricmc.net/net/fabricmc/sponge-mixin/0.12.5+mixin.0.8.5/sponge-mixin-0.12.5+mixin.0.8.5.jar"},
    };
    // The rows imply these rules. Group dots become folders, followed by artifact and version, and
    // the file is artifact-version plus an optional -classifier. An empty classifier and parts
    // after the fourth are ignored, and text after @ stays in the version. With fewer than three
    // parts, the name comes back as the path and the URL is empty. Trailing slashes on the
    // repository collapse to one, one is added if missing, and an empty repository leaves the URL
    // starting with a slash.
    for (const auto& c : cases) {
        auto [path, url] = maven_artifact(c.name, c.repo);
        EXPECT_EQ(path, c.path) << c.name;
        EXPECT_EQ(url, c.url) << c.name;
    }
}

}  // namespace
}  // namespace ostrel::commands
