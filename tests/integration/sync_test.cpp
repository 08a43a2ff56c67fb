// sync_files against a local content service: folder rules, path checks, downloads checked by
// digest, the deletion step, "sync-progress" events; resolve_sync_type and list_local_files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/content/sync.hpp"
#include "commands/install/install.hpp"
#include "platform/fs.hpp"
#include "platform/crypto.hpp"
#include "platform/temp_file.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"
#include "support/poll.hpp"

using namespace ostrel::test;
using ostrel::commands::FolderRules;
using ostrel::platform::sha256_hex;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// A content service with one manifest (version "v1") and files under /files/.
struct Service {
    // Each Service owns its own fake server, so request counts and routes never mix between tests
    // or cases.
    FakeHttpServer server;

    std::string file_url(const std::string& name) const { return server.url("/files/" + name); }
    // Used to prove that a skipped file was never fetched.
    std::size_t requests_for(const std::string& name) const { return server.request_count("/files/" + name); }

    // Serves `content` under `name`; answers the manifest entry for `path` with its digest.
    json serve(const std::string& path, const std::string& name, const std::string& content) {
        // The manifest entry's hash is the SHA-256 of the body served, and its size is left at 0,
        // which bounds nothing (see DeclaredSizesBoundEveryBody).
        server.on("/files/" + name, Reply::bytes(content));
        return entry(path, sha256_hex(content), file_url(name));
    }
    static json entry(const std::string& path, const std::string& hash, const std::string& url,
                      std::int64_t size = 0) {
        // Builds an entry with any hash and size, so tests can declare a digest that the served
        // body will not match.
        return {{"path", path}, {"hash", hash}, {"size", size}, {"url", url}};
    }
    // Keys for folders and root type are left out when null, so the service's defaults are
    // exercised. The command appends "/versions/<id>/manifest" to apiBase, which is why the route
    // includes "/api".
    void manifest(const json& files, const json& folders = nullptr, const json& root = nullptr) {
        json m = {{"files", files}};
        if (!folders.is_null()) m["folders"] = folders;
        if (!root.is_null()) m["root_sync_type"] = root;
        server.on("/api/versions/v1/manifest", Reply::json(m.dump()));
    }
    CallOutcome sync(const std::string& install, const std::string& game = "g1") const {
        // The outcome holds the answer text and the events emitted during the call.
        return call_command("sync_files", {{"apiBase", server.url("/api")},
                                           {"gameId", game},
                                           {"versionId", "v1"},
                                           {"installPath", install}});
    }
};

// Builds the exact success text, whose keys must appear in the order downloaded, deleted, skipped.
std::string result(unsigned downloaded, unsigned deleted, unsigned skipped) {
    return "ok {\"downloaded\":" + std::to_string(downloaded) + ",\"deleted\":" + std::to_string(deleted) +
           ",\"skipped\":" + std::to_string(skipped) + "}";
}

// Every event must be "sync-progress" for `game`, `current` 1, 2, ... in order and `total` fixed;
// answers the reported paths.
std::multiset<std::string> progress_paths(const Events& events, unsigned total, const std::string& game = "g1") {
    // A multiset keeps repeated paths. `total` is the number of listed files, while `current`
    // counts only reported ones, so a file that fails shows up as a missing path and not as a gap
    // in `current`.
    std::multiset<std::string> paths;
    unsigned expected_current = 0;
    for (const auto& [name, payload] : events) {
        EXPECT_EQ(name, "sync-progress");
        auto p = json::parse(payload);
        EXPECT_EQ(p["game_id"], game);
        EXPECT_EQ(p["current"], ++expected_current);
        EXPECT_EQ(p["total"], total);
        paths.insert(p["file_path"].get<std::string>());
    }
    return paths;
}

// Every entry under `root`, relative, folders marked with a trailing "/", links with "@".
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // The iterator does not follow links by default, so a link to a folder shows up once, as
    // "name@", and its contents are not walked.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = it->path().lexically_relative(root).generic_string();
        // `is_symlink` is tested first because `is_directory` follows a link and would report a
        // link to a folder as a folder.
        if (it->is_symlink()) out.insert(rel + "@");
        else if (it->is_directory()) out.insert(rel + "/");
        else out.insert(rel);
    }
    return out;
}

// Creates any missing parent folders before writing.
void put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    write_file(file.string(), content);
}

}  // namespace

TEST(ResolveSyncType, DeepestRuleThenWalkUpPastInherit) {
    struct Case {
        FolderRules folders;
        std::string root, path, expected;
    };
    // "mods/config" inherits, so files under it resolve by walking up to "mods".
    FolderRules nested{{"mods", "full_sync"}, {"mods/config", "inherit"}};
    // Traces: "mods/config/sub/b.toml" matches no deeper rule and walks up to full_sync.
    // "modsextra/y.jar" is not under "mods", because rules match whole segments. The file path
    // "mods" is not below its own folder rule, so the root type applies. Keys with a trailing
    // slash or empty keys never match. An inherit root is answered as it stands. Case is kept, and
    // "\" is not a separator.
    std::vector<Case> cases{
        {nested, "missing_only", "mods/config/a.toml", "full_sync"},
        {nested, "missing_only", "mods/config/sub/b.toml", "full_sync"},
        {nested, "missing_only", "mods/x.jar", "full_sync"},
        {nested, "missing_only", "modsextra/y.jar", "missing_only"},
        {nested, "missing_only", "mods", "missing_only"},  // a file named like the folder
        {{{"a/b/c", "inherit"}}, "missing_only", "a/b/c/x", "missing_only"},
        {{{"a", "missing_only"}, {"a/b", "full_sync"}}, "x", "a/b/f", "full_sync"},
        {{{"a", "missing_only"}, {"a/b", "full_sync"}}, "x", "a/f", "missing_only"},
        {{{"a", "full_sync"}, {"a/b/c", "inherit"}}, "x", "a/b/c/f", "full_sync"},  // undeclared a/b passed over
        {{{"mods/", "full_sync"}}, "missing_only", "mods/x.jar", "missing_only"},
        {{{"", "full_sync"}}, "missing_only", "/x", "missing_only"},  // the empty key never wins
        {{}, "inherit", "a/b", "inherit"},
        {{{"a", "inherit"}}, "inherit", "a/b", "inherit"},
        {{{"mods", "Full_Sync"}}, "missing_only", "mods/a", "Full_Sync"},
        {nested, "missing_only", "mods\\cfg\\a.txt", "missing_only"},  // "\" is no separator here
    };
    for (const auto& c : cases)
        EXPECT_EQ(ostrel::commands::resolve_sync_type(c.path, c.folders, c.root), c.expected) << c.path;
}

// Lists only regular files, as relative "/" paths; empty folders and links are left out.
TEST(ListLocalFiles, RegularFilesOnlyLinksNeitherListedNorFollowed) {
    TempDir dir;
    fs::path root = fs::path(dir.path()) / "game";
    fs::path outside = fs::path(dir.path()) / "outside";
    put(root / "a.txt", "a");
    put(root / "sub/b.txt", "b");
    fs::create_directories(root / "empty");
    put(outside / "secret.txt", "s");
    fs::create_symlink(outside, root / "link-dir");
    fs::create_symlink(outside / "secret.txt", root / "sub/link-file");
    // The byte 0xFF is invalid UTF-8, and it is listed as the replacement character U+FFFD (EF BF
    // BD).
    put(root / std::string("bad\xff" "name.txt"), "x");

    auto files = ostrel::platform::list_local_files(root);
    EXPECT_EQ(files, (std::unordered_set<std::string>{"a.txt", "sub/b.txt", "bad\xEF\xBF\xBDname.txt"}));

    // The starting folder is entered even when it is a link; a missing folder lists nothing.
    fs::create_symlink(root, fs::path(dir.path()) / "game-link");
    // Following the starting link reaches the same three files.
    EXPECT_EQ(ostrel::platform::list_local_files(fs::path(dir.path()) / "game-link").size(), 3u);
    // A missing folder is not an error; it answers an empty set.
    EXPECT_TRUE(ostrel::platform::list_local_files(fs::path(dir.path()) / "nothing").empty());
}

TEST(SyncFiles, NestedFolderRulesDecideDownloadsSkipsAndDeletions) {
    Service svc;
    TempDir dir;
    fs::path game = fs::path(dir.path()) / "games" / "g1";  // created by the run

    // Local state before the run.
    put(game / "mods/a.jar", "A");             // right digest: skipped
    put(game / "mods/b.jar", "old b");         // wrong digest under full_sync: downloaded
    put(game / "res/d.png", "old d");          // wrong digest under missing_only: kept
    put(game / "res/textures/e.png", "old e"); // unknown type checks the digest: downloaded
    put(game / "cfg/f.cfg", "old f");          // "cfg/" governs nothing: root missing_only, kept
    put(game / "mods/extra.jar", "x");         // unlisted under full_sync: deleted
    put(game / "mods/A.jar", "x");             // differs from a listed path only in case: deleted
    put(game / "mods/config/sub/old.toml", "x");  // inherit -> full_sync: deleted, folder stays
    put(game / "res/extra.png", "x");          // missing_only: kept
    put(game / "res/textures/extra.png", "x"); // unknown type: kept
    put(game / "cfg/extra.cfg", "x");          // root: kept
    put(game / "modsextra/y.jar", "x");        // root: kept
    put(game / "extra-root.txt", "x");         // root: kept

    svc.manifest(
        json::array({svc.serve("mods/a.jar", "a", "A"), svc.serve("mods/b.jar", "b", "new b"),
                     svc.serve("mods/config/c.toml", "c", "new c"), svc.serve("res/d.png", "d", "new d"),
                     svc.serve("res/textures/e.png", "e", "new e"), svc.serve("cfg/f.cfg", "f", "new f"),
                     svc.serve("top.txt", "top", "new top")}),
        json::array({{{"path", "mods"}, {"sync_type", "full_sync"}},
                     {{"path", "mods/config"}, {"sync_type", "inherit"}},
                     {{"path", "res"}, {"sync_type", "full_sync"}},
                     {{"path", "res"}, {"sync_type", "missing_only"}},  // the later rule wins
                     {{"path", "res/textures"}, {"sync_type", "Mirror"}},
                     {{"path", "cfg/"}, {"sync_type", "full_sync"}}}));

    auto out = svc.sync(game.string());
    EXPECT_EQ(out.answer(), result(4, 3, 3));
    // Every listed file is reported once, skipped ones included, so there are 7 events for 7
    // entries.
    EXPECT_EQ(progress_paths(out.events, 7), (std::multiset<std::string>{"mods/a.jar", "mods/b.jar",
                                                                          "mods/config/c.toml", "res/d.png",
                                                                          "res/textures/e.png", "cfg/f.cfg", "top.txt"}));
    ASSERT_FALSE(out.events.empty());
    // The payload's keys come in the order game_id, current, total, file_path.
    EXPECT_TRUE(out.events[0].second.starts_with(R"({"game_id":"g1","current":1,"total":7,"file_path":")"));

    EXPECT_EQ(read_file((game / "mods/b.jar").string()), "new b");
    EXPECT_EQ(read_file((game / "mods/config/c.toml").string()), "new c");
    EXPECT_EQ(read_file((game / "res/textures/e.png").string()), "new e");
    EXPECT_EQ(read_file((game / "top.txt").string()), "new top");
    EXPECT_EQ(read_file((game / "res/d.png").string()), "old d");
    EXPECT_EQ(read_file((game / "cfg/f.cfg").string()), "old f");
    // a.jar matched its digest, and d.png and f.cfg were present under missing_only, so none of
    // their bodies were fetched.
    for (auto name : {"a", "d", "f"}) EXPECT_EQ(svc.requests_for(name), 0u) << name;

    // Nothing else is left behind (no temporary files), and no folder is removed.
    EXPECT_EQ(tree(game), (std::set<std::string>{
                              "cfg/", "cfg/extra.cfg", "cfg/f.cfg", "extra-root.txt", "mods/", "mods/a.jar",
                              "mods/b.jar", "mods/config/", "mods/config/c.toml", "mods/config/sub/", "modsextra/",
                              "modsextra/y.jar", "res/", "res/d.png", "res/extra.png", "res/textures/",
                              "res/textures/e.png", "res/textures/extra.png", "top.txt"}));

    // A second run finds everything in place.
    auto again = svc.sync(game.string());
    // With every file in place, all 7 entries are skipped and nothing is deleted.
    EXPECT_EQ(again.answer(), result(0, 0, 7));
}

// A path written with "\" is the same file as with "/", and its folder rules govern it.
TEST(SyncFiles, BackslashPathsAreWrittenAndGovernedWithSlashes) {
    Service svc;
    TempDir dir;
    fs::path game = dir.path();
    // Without the "mods" rule this file would fall to the root type and be kept. Its replacement
    // shows that the rule is matched after "\" becomes "/", which resolve_sync_type by itself does
    // not do.
    put(game / "mods/cfg/a.txt", "old");  // under "mods" (full_sync): checked, and downloaded
    svc.manifest(json::array({svc.serve("mods\\cfg\\a.txt", "a", "new"), svc.serve("mods\\n.txt", "n", "n")}),
                 json::array({{{"path", "mods"}, {"sync_type", "full_sync"}}}));
    auto out = svc.sync(game.string());
    EXPECT_EQ(out.answer(), result(2, 0, 0));
    EXPECT_EQ(progress_paths(out.events, 2), (std::multiset<std::string>{"mods/cfg/a.txt", "mods/n.txt"}));
    EXPECT_EQ(read_file((game / "mods/cfg/a.txt").string()), "new");
    // The second run finds both files under their slash paths.
    EXPECT_EQ(svc.sync(game.string()).answer(), result(0, 0, 2));
    EXPECT_EQ(read_file((game / "mods/n.txt").string()), "n");
}

TEST(SyncFiles, PathCheckFailureStopsTheRunBeforeAnyDownload) {
    struct Case {
        std::string path, error;
    };
    // "a..b.txt" is refused even though ".." is only part of a name. Backslash paths are shown
    // with slashes. Drive-letter and leading-slash paths are refused. The three link cases get a
    // different message: each passes through an existing link, even when deeper folders do not
    // exist yet, or ends at a link to a file.
    std::vector<Case> cases{
        {"a..b.txt", "Invalid file path (path traversal): a..b.txt"},
        {"mods\\..\\..\\x", "Invalid file path (path traversal): mods/../../x"},
        {"C:/x.dll", "Invalid file path (path traversal): C:/x.dll"},
        {"/x.dll", "Invalid file path (path traversal): /x.dll"},
        {"C:x.dll", "Invalid file path (path traversal): C:x.dll"},
        {"mods/link/x.jar", "Path traversal detected: mods/link/x.jar"},
        {"mods/link/new/deeper/y.jar", "Path traversal detected: mods/link/new/deeper/y.jar"},
        {"mods/file-link", "Path traversal detected: mods/file-link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Service svc;
        TempDir dir;
        fs::path game = fs::path(dir.path()) / "game";
        fs::path outside = fs::path(dir.path()) / "outside";
        put(outside / "x.jar", "outside");
        put(game / "stale.txt", "x");
        fs::create_directories(game / "mods");
        fs::create_symlink(outside, game / "mods" / "link");
        fs::create_symlink(outside / "x.jar", game / "mods" / "file-link");
        // ok.txt comes before the bad path, and the root type is full_sync, so stale.txt would be
        // deleted if the run went past the path checks.
        svc.manifest(json::array({svc.serve("ok.txt", "ok", "ok"), svc.serve(c.path, "bad", "bad")}), nullptr,
                     "full_sync");
        auto out = svc.sync(game.string());
        EXPECT_EQ(out.answer(), "err " + c.error);
        EXPECT_TRUE(out.events.empty());
        EXPECT_EQ(svc.server.total_requests(), 1u);  // the manifest only
        // Every path is checked before any download or deletion, so ok.txt was not written and
        // stale.txt survives.
        EXPECT_FALSE(fs::exists(game / "ok.txt"));
        EXPECT_TRUE(fs::exists(game / "stale.txt"));
        EXPECT_EQ(read_file((outside / "x.jar").string()), "outside");
    }
}

TEST(SyncFiles, LinkAtTheDestinationIsReplacedNotWrittenThrough) {
    Service svc;
    TempDir dir;
    fs::path game = fs::path(dir.path()) / "game";
    fs::path outside = fs::path(dir.path()) / "outside";
    fs::create_directories(game);
    fs::create_directories(outside);
    // The dangling link counts as a missing file, so the file is downloaded.
    fs::create_symlink(outside / "planted.txt", game / "evil.txt");  // dangling: counts as missing
    svc.manifest(json::array({svc.serve("evil.txt", "e", "content")}));
    auto out = svc.sync(game.string());
    EXPECT_EQ(out.answer(), result(1, 0, 0));
    // The download replaced the link itself, so nothing was created at the link's target.
    EXPECT_FALSE(fs::exists(outside / "planted.txt"));
    EXPECT_FALSE(fs::is_symlink(game / "evil.txt"));
    EXPECT_EQ(read_file((game / "evil.txt").string()), "content");
}

TEST(SyncFiles, ReplacedFileKeepsItsPermissionBits) {
    Service svc;
    TempDir dir;
    fs::path game = dir.path();
    put(game / "bin/start.sh", "old");
    // Sets the mode to 0750, owner all plus group read and execute, which the replacement must
    // keep.
    fs::permissions(game / "bin/start.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    svc.manifest(json::array({svc.serve("bin/start.sh", "s", "#!/bin/sh\n")}), nullptr, "full_sync");
    EXPECT_EQ(svc.sync(game.string()).answer(), result(1, 0, 0));
    EXPECT_EQ(read_file((game / "bin/start.sh").string()), "#!/bin/sh\n");
    // Masking with perms::all compares only the permission bits.
    EXPECT_EQ(fs::status(game / "bin/start.sh").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(SyncFiles, OneFailingFileAmongThreeLeavesTheOthersDoneAndDeletesNothing) {
    struct Case {
        std::string name;
        Reply reply;
        bool had_old;       // b.txt is present beforehand with other content
        std::string error;  // empty: the digest-mismatch text
    };
    std::string good = "right content";
    std::string bad_page = "<html>Not Found</html>";
    // Each case has b.txt's download fail in a different way while a.txt and c.txt are served
    // correctly; had_old says whether an old b.txt must survive.
    std::vector<Case> cases{
        {"cut-off body", Reply::truncated("right", 100), false, "error decoding response body"},
        {"cut-off chunks", Reply::chunked_cut({"right", " con"}), true, "error decoding response body"},
        {"error page", Reply::text(bad_page, 404), true, "HTTP 404 Not Found for sub/b.txt"},
        {"server error", Reply::text(bad_page, 500), true, "HTTP 500 Internal Server Error for sub/b.txt"},
        {"wrong content", Reply::bytes("wrong content"), false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service svc;
        TempDir dir;
        fs::path game = dir.path();
        put(game / "unlisted.txt", "stays");
        if (c.had_old) put(game / "sub/b.txt", "old b");
        svc.server.on("/files/b", c.reply);
        auto b = Service::entry("sub/b.txt", sha256_hex(good), svc.file_url("b"));
        svc.manifest(json::array({svc.serve("a.txt", "a", "a"), b, svc.serve("c.txt", "c", "c")}), nullptr,
                     "full_sync");

        auto out = svc.sync(game.string());
        // `served` only matters in the wrong-content case, the one with an empty error text.
        std::string served = c.name == "error page" ? bad_page : "wrong content";
        // The mismatch message gives both digests as lowercase hex.
        std::string error = c.error.empty() ? "SHA-256 mismatch for sub/b.txt: expected " + sha256_hex(good) +
                                                  ", got " + sha256_hex(served)
                                            : c.error;
        EXPECT_EQ(out.answer(), "err " + error);
        // b.txt gets no progress event, while `total` still counts all three entries.
        EXPECT_EQ(progress_paths(out.events, 3), (std::multiset<std::string>{"a.txt", "c.txt"}));
        EXPECT_EQ(read_file((game / "a.txt").string()), "a");
        EXPECT_EQ(read_file((game / "c.txt").string()), "c");
        // The destination keeps what it had; nothing partial is left beside it.
        std::set<std::string> expected{"a.txt", "c.txt", "sub/", "unlisted.txt"};
        // The sub/ folder is expected even with no old file: it is made for the download and left
        // after the failure.
        if (c.had_old) expected.insert("sub/b.txt");
        EXPECT_EQ(tree(game), expected);
        if (c.had_old) {
            EXPECT_EQ(read_file((game / "sub/b.txt").string()), "old b");
        }
    }
}

// The size a manifest declares bounds the file's body: one announced longer, or one that streams
// past it however slowly it comes, ends at once without being tried again and leaves nothing; a
// body of the declared size or shorter goes to its digest check as usual, and no size (0 or less)
// bounds nothing.
TEST(SyncFiles, DeclaredSizesBoundEveryBody) {
    // big is 4 << 20 = 4194304 bytes, the length reported in the "announced longer" message.
    const std::string big(4 << 20, 'b');
    const std::string piece(1024, 't');
    struct Case {
        std::string name;
        Reply reply;
        std::int64_t size;
        std::string content;  // what the digest is of
        std::string answer;   // a regular expression
    };
    // A body announced longer than its declared size fails with the exact length. A streamed body
    // fails with "at least" the bytes seen, so "one byte past" fails at 11. Exact and shorter
    // bodies go on to the digest check and pass. A size of 0 or -1 bounds nothing.
    const std::vector<Case> cases = {
        {"announced longer", Reply::bytes(big), 10, big, "err Size mismatch: expected 10 bytes, got 4194304 for mods/a.jar"},
        // Without its bound this body would run for over half an hour.
        {"endless trickle", Reply::chunked(std::vector<std::string>(20000, piece)).with_chunk_delay(std::chrono::milliseconds(100)),
         10, big, "err Size mismatch: expected 10 bytes, got at least [0-9]+ for mods/a.jar"},
        {"one byte past", Reply::chunked({"0123456789", "x"}), 10, "0123456789x",
         "err Size mismatch: expected 10 bytes, got at least 11 for mods/a.jar"},
        {"exact", Reply::bytes("0123456789"), 10, "0123456789", R"(ok \{"downloaded":1,"deleted":0,"skipped":0\})"},
        {"shorter", Reply::bytes("01234"), 10, "01234", R"(ok \{"downloaded":1,"deleted":0,"skipped":0\})"},
        {"none declared", Reply::bytes(big), 0, big, R"(ok \{"downloaded":1,"deleted":0,"skipped":0\})"},
        {"negative", Reply::bytes("0123456789"), -1, "0123456789", R"(ok \{"downloaded":1,"deleted":0,"skipped":0\})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs with and without an old file, so a failure must leave the old content or
        // nothing.
        for (bool had_old : {false, true}) {
            Service svc;
            TempDir dir;
            fs::path game = dir.path();
            if (had_old) put(game / "mods/a.jar", "old");
            svc.server.on("/files/a", c.reply);
            svc.manifest(json::array({Service::entry("mods/a.jar", sha256_hex(c.content), svc.file_url("a"), c.size)}),
                         nullptr, "full_sync");
            auto out = svc.sync(game.string());
            // The answer is matched as a regular expression because the trickle's byte count
            // varies; the braces in the ok texts are escaped.
            EXPECT_TRUE(std::regex_match(out.answer(), std::regex(c.answer))) << out.answer();
            // A single request shows that a size failure is not retried.
            EXPECT_EQ(svc.requests_for("a"), 1u);
            if (out.answer().starts_with("err")) {
                auto left = tree(game);
                // mods/ may or may not remain, so it is dropped before the comparison.
                left.erase("mods/");
                EXPECT_EQ(left, (had_old ? std::set<std::string>{"mods/a.jar"} : std::set<std::string>{}));
                if (had_old) {
                    EXPECT_EQ(read_file((game / "mods/a.jar").string()), "old");
                }
            }
        }
    }
}

// A listed file named like an interrupted download's temporary is the run's own: it is fetched,
// and the next run finds it present and keeps it, while real leftovers beside it go.
TEST(SyncFiles, ListedFileNamedLikeATemporaryIsKept) {
    Service svc;
    TempDir dir;
    const fs::path game = dir.path();
    const std::string name = ".ostrel-0123456789abcdef.part";
    // The doubled slash collapses: the file is written as mods/<name>, as the tree check shows.
    svc.manifest(json::array({svc.serve(name, "top", "listed"), svc.serve("mods//" + name, "mods", "listed too")}));
    ASSERT_EQ(svc.sync(game.string()).answer(), result(2, 0, 0));
    // These leftovers share the naming scheme but are not listed.
    put(game / ".ostrel-ffffffffffffffff.part", "left by a killed run");
    put(game / "mods/.ostrel-aaaaaaaaaaaaaaaa.part", "left by a killed run");

    // The root type is the default here, not full_sync, yet both leftovers are removed without
    // being counted as deleted, while the listed look-alikes are skipped.
    EXPECT_EQ(svc.sync(game.string()).answer(), result(0, 0, 2));
    EXPECT_EQ(tree(game), (std::set<std::string>{name, "mods/", "mods/" + name}));
    EXPECT_EQ(read_file((game / name).string()), "listed");
    EXPECT_EQ(read_file((game / "mods" / name).string()), "listed too");
    // The listed look-alike was fetched only by the first run.
    EXPECT_EQ(svc.requests_for("top"), 1u);
}

TEST(SyncFiles, UppercaseDigestIsVerifiedAndMatchesAPresentFile) {
    Service svc;
    TempDir dir;
    std::string hash = sha256_hex("data");
    // The cast to unsigned char keeps std::toupper defined for every byte value.
    for (auto& ch : hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    svc.server.on("/files/u", Reply::bytes("data"));
    svc.manifest(json::array({Service::entry("u.bin", hash, svc.file_url("u"))}), nullptr, "full_sync");
    EXPECT_EQ(svc.sync(dir.path()).answer(), result(1, 0, 0));
    // The uppercase digest matches the present file, so the second run skips it without a request.
    EXPECT_EQ(svc.sync(dir.path()).answer(), result(0, 0, 1));
    EXPECT_EQ(svc.requests_for("u"), 1u);
    EXPECT_EQ(read_file(dir.path() + "/u.bin"), "data");
}

TEST(SyncFiles, EmptyManifestUnderFullSyncDeletesEveryRegularFileButNoFolder) {
    Service svc;
    TempDir dir;
    fs::path game = fs::path(dir.path()) / "game";
    fs::path outside = fs::path(dir.path()) / "outside";
    put(game / "a.txt", "x");
    put(game / "deep/er/b.txt", "x");
    put(outside / "keep.txt", "x");
    // A link into `outside` sits in the game folder to show the deletion step neither follows nor
    // removes links.
    fs::create_symlink(outside, game / "link");
    svc.manifest(json::array(), nullptr, "full_sync");
    auto out = svc.sync(game.string());
    // Only the two regular files are deleted. With no listed files, no progress events are
    // emitted.
    EXPECT_EQ(out.answer(), result(0, 2, 0));
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(tree(game), (std::set<std::string>{"deep/", "deep/er/", "link@"}));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(SyncFiles, FolderWhereAFileBelongs) {
    // A folder sits where a listed file belongs. Under missing_only it counts as present and is
    // skipped; under full_sync, checking its digest fails with "Is a directory". In both cases the
    // folder and its contents stay.
    for (std::string type : {"missing_only", "full_sync"}) {
        SCOPED_TRACE(type);
        Service svc;
        TempDir dir;
        fs::create_directories(fs::path(dir.path()) / "thing/inner");
        svc.manifest(json::array({svc.serve("thing", "t", "t")}), nullptr, type);
        auto out = svc.sync(dir.path());
        if (type == "missing_only") {
            EXPECT_EQ(out.answer(), result(0, 0, 1));
        } else {
            EXPECT_EQ(out.answer(), "err Is a directory");
            EXPECT_TRUE(out.events.empty());
        }
        EXPECT_TRUE(fs::is_directory(fs::path(dir.path()) / "thing/inner"));
        EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"thing/", "thing/inner/"}));
    }
}

TEST(SyncFiles, RepeatedPathIsWrittenWhole) {
    Service svc;
    TempDir dir;
    std::string body(256 * 1024, 'r');
    auto e = svc.serve("r.bin", "r", body);
    // The same entry is listed three times. Each counts as a download, and the result is one whole
    // file with no temporaries left.
    svc.manifest(json::array({e, e, e}), nullptr, "full_sync");
    EXPECT_EQ(svc.sync(dir.path()).answer(), result(3, 0, 0));
    EXPECT_EQ(read_file(dir.path() + "/r.bin"), body);
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"r.bin"}));
}

TEST(SyncFiles, AtMostEightDownloadsInFlight) {
    Service svc;
    TempDir dir;
    json files = json::array();
    for (int i = 0; i < 24; ++i) {
        auto name = "f" + std::to_string(i);
        // Each body arrives in two chunks 30 ms apart, so downloads overlap long enough for the
        // server to see how many run at once.
        svc.server.on("/files/" + name, Reply::chunked({name, "-end"}).with_chunk_delay(std::chrono::milliseconds(30)));
        files.push_back(Service::entry(name + ".txt", "", svc.file_url(name)));
    }
    svc.manifest(files);
    auto out = svc.sync(dir.path());
    EXPECT_EQ(out.answer(), result(24, 0, 0));
    EXPECT_EQ(progress_paths(out.events, 24).size(), 24u);
    // The server may see a new request a moment before it counts the last one as ended.
    EXPECT_LE(svc.server.max_in_flight(), 9u);
    // More than one request in flight shows that the downloads ran in parallel.
    EXPECT_GT(svc.server.max_in_flight(), 1u);
    EXPECT_EQ(read_file(dir.path() + "/f23.txt"), "f23-end");
}

TEST(SyncFiles, ManifestAndFolderFailures) {
    Service svc;
    TempDir dir;
    put(fs::path(dir.path()) / "a-file", "x");
    struct Case {
        std::string name;
        Reply manifest;
        std::string install;
        std::string answer;
    };
    // A non-JSON body, a missing "files" key, a truncated body and a null root type all fail as
    // decoding errors. An install path under a regular file fails when the folder is made. A 404
    // carrying a valid manifest is accepted, since the status is not checked.
    std::vector<Case> cases{
        {"error page", Reply::text("<html>oops</html>", 500), dir.path(), "err error decoding response body"},
        {"no files key", Reply::json(R"({"folders":[]})"), dir.path(), "err error decoding response body"},
        {"cut manifest", Reply::truncated(R"({"files":[]})", 50), dir.path(), "err error decoding response body"},
        {"null root type", Reply::json(R"({"files":[],"root_sync_type":null})"), dir.path(),
         "err error decoding response body"},
        {"folder under a file", Reply::json(R"({"files":[]})"), dir.path() + "/a-file/game", "err Not a directory"},
        {"status ignored", Reply::json(R"({"files":[]})", 404), dir.path(), result(0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The one server is reused, with the manifest route replaced for each case.
        svc.server.on("/api/versions/v1/manifest", c.manifest);
        auto out = svc.sync(c.install);
        EXPECT_EQ(out.answer(), c.answer);
        EXPECT_TRUE(out.events.empty());
    }
    RefusedPort refused_port;
    const int port = refused_port.port();
    // Nothing accepts connections on this port. The version id "v 1" is percent-encoded as v%201
    // in the requested URL.
    auto refused = call_command("sync_files", {{"apiBase", refused_port.base_url()},
                                               {"gameId", "g"},
                                               {"versionId", "v 1"},
                                               {"installPath", dir.path()}});
    EXPECT_EQ(refused.answer(), "err error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                                    "/versions/v%201/manifest)");
}

TEST(SyncFiles, ThroughOstrelInvoke) {
    Service svc;
    TempDir dir;
    svc.manifest(json::array({svc.serve("a.txt", "a", "alpha")}));
    json args = {{"apiBase", svc.server.url("/api")}, {"gameId", "g\"1"}, {"versionId", "v1"}, {"installPath", dir.path()}};
    auto ok = run_invoke({"sync_files", args.dump()});
    EXPECT_EQ(ok.exit_code, 0);
    // Events are printed as "event <name> <payload>" ahead of the answer line, and the quote in
    // the game id is escaped in the JSON.
    EXPECT_EQ(ok.lines, (std::vector<std::string>{
                            R"(event sync-progress {"game_id":"g\"1","current":1,"total":1,"file_path":"a.txt"})",
                            R"(ok {"downloaded":1,"deleted":0,"skipped":0})"}));
    EXPECT_EQ(read_file(dir.path() + "/a.txt"), "alpha");

    svc.manifest(json::array({svc.serve("../a.txt", "a", "alpha")}));
    auto bad = run_invoke({"sync_files", args.dump()});
    EXPECT_EQ(bad.exit_code, 1);
    // A rejected path gives a single err line and exit code 1.
    EXPECT_EQ(bad.lines, (std::vector<std::string>{"err Invalid file path (path traversal): ../a.txt"}));

    args.erase("installPath");
    auto missing = run_invoke({"sync_files", args.dump()});
    EXPECT_EQ(missing.exit_code, 1);
    // Missing arguments are reported by the invoke layer's argument parsing.
    EXPECT_EQ(missing.lines, (std::vector<std::string>{"err invalid args `installPath` for command `sync_files`: "
                                                       "command sync_files missing required key installPath"}));
}

// ---- Beside other writers of the folder ----------------------------------------------------------

namespace {

// The names in `folder` (not below it) of the temporary name scheme, sorted.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    // Only names directly in `folder` are checked, not its subfolders.
    std::vector<std::string> out;
    for (const auto& name : names_in(folder))
        if (ostrel::platform::is_temp_name(name)) out.push_back(name);
    return out;
}

json sync_args(const Service& svc, const fs::path& install) {
    return {{"apiBase", svc.server.url("/api")}, {"gameId", "g1"}, {"versionId", "v1"}, {"installPath", install}};
}

}  // namespace

// Two syncs of one folder at once, each in its own process, replacing the same files under
// "full_sync": the first one's bodies are still arriving while the second sweeps, downloads and
// deletes. Both end well and every file is whole.
TEST(SyncBesideWriters, TwoSyncsOfOneFolderAtOnceBothEndWell) {
    Service svc;
    TempDir dir;
    const fs::path game = dir.path();
    json files = json::array();
    std::vector<std::string> contents;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string& content = contents.emplace_back(name + std::string(20000, 'w'));
        put(game / "mods" / (name + ".jar"), "stale");
        // The first request of each file (the first sync's) takes a second; later ones come at once.
        auto first = std::make_shared<std::atomic<bool>>(true);
        svc.server.on("/files/" + name, [content, first](const RecordedRequest&) {
            if (!first->exchange(false)) return Reply::bytes(content);
            // The first sync gets 10 bytes, then the rest 500 ms later.
            return Reply::chunked({content.substr(0, 10), content.substr(10)})
                .with_chunk_delay(std::chrono::milliseconds(500));
        });
        files.push_back(Service::entry("mods/" + name + ".jar", sha256_hex(content), svc.file_url(name)));
    }
    svc.manifest(files, nullptr, "full_sync");
    const std::string args = sync_args(svc, game).dump();

    // InvokeChild starts the first sync as a separate process and returns without waiting.
    InvokeChild first({"sync_files", args});
    // Waiting for all four temporaries ensures that the first sync's downloads are under way
    // before the second starts.
    ASSERT_TRUE(eventually([&] { return temporaries_in(game / "mods").size() == 4; }));
    auto second = run_invoke({"sync_files", args});
    auto first_out = first.wait();
    EXPECT_EQ(first_out.lines.back(), result(4, 0, 0)) << first_out.out;
    // The second finds the files stale, or (on a slow machine) some already replaced by the first.
    ASSERT_TRUE(second.lines.back().starts_with("ok ")) << second.out;
    const auto counts = json::parse(second.lines.back().substr(3));
    // Whatever the interleaving, each of the four files is either downloaded or skipped by the
    // second sync. Deleted stays 0, so the first sync's temporaries were not removed as unlisted.
    EXPECT_EQ(counts["downloaded"].get<int>() + counts["skipped"].get<int>(), 4) << second.out;
    EXPECT_EQ(counts["deleted"], 0) << second.out;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(read_file((game / "mods" / ("f" + std::to_string(i) + ".jar")).string()), contents[i]) << i;
    EXPECT_EQ(temporaries_in(game / "mods"), std::vector<std::string>{});
}

// A download its server holds mid-body, in another process: its temporaries stay through a sync
// of the folder (its sweep and its "full_sync" deletion) and an installation's sweep. Once their
// writer is killed, the installation's sweep and the next sync clear them.
TEST(SyncBesideWriters, ALiveWritersTemporariesStayThroughEverySweepAKilledOnesGo) {
    Service svc;
    TempDir dir;
    const fs::path game = dir.path();
    // The server sends a header promising 100000 bytes, then 3000 bytes, then holds the connection
    // open, so both downloads stay mid-body.
    HostileServer held({{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'x')}},
                       HostileServer::End::Hold);
    put(game / "a.txt", "old");
    put(game / "libraries/x.jar", "old");
    svc.manifest(json::array({Service::entry("a.txt", sha256_hex("new"), held.url("/a")),
                              Service::entry("libraries/x.jar", sha256_hex("new"), held.url("/x"))}),
                 nullptr, "full_sync");
    InvokeChild writer({"sync_files", sync_args(svc, game).dump()});
    ASSERT_TRUE(eventually([&] {
        return temporaries_in(game).size() == 1 && temporaries_in(game / "libraries").size() == 1;
    }));
    const auto live = temporaries_in(game);
    const auto live_below = temporaries_in(game / "libraries");

    // The new manifest drops a.txt and x.jar, so full_sync deletes those two old files. The
    // writer's temporaries must survive this sync.
    svc.manifest(json::array({svc.serve("b.txt", "b", "b"), svc.serve("libraries/y.jar", "y", "y")}), nullptr,
                 "full_sync");
    EXPECT_EQ(svc.sync(game.string()).answer(), result(2, 2, 0));  // a.txt and x.jar are not listed
    { const auto installing = ostrel::commands::InstallationLock::take(game); }
    EXPECT_EQ(temporaries_in(game), live);
    EXPECT_EQ(temporaries_in(game / "libraries"), live_below);

    writer.kill(SIGKILL);
    // A child killed by SIGKILL is reported with the shell convention 128 + 9.
    EXPECT_EQ(writer.wait().exit_code, 128 + SIGKILL);
    { const auto installing = ostrel::commands::InstallationLock::take(game); }
    // With its writer gone, the temporary under libraries is cleared by the installation's sweep.
    EXPECT_EQ(temporaries_in(game / "libraries"), std::vector<std::string>{});
    EXPECT_EQ(temporaries_in(game), live);  // an installation leaves the folder's top alone
    // This manifest sets no root type, and the sync skips both files while clearing the top-level
    // temporary.
    svc.manifest(json::array({svc.serve("b.txt", "b", "b"), svc.serve("libraries/y.jar", "y", "y")}));
    EXPECT_EQ(svc.sync(game.string()).answer(), result(0, 0, 2));
    EXPECT_EQ(temporaries_in(game), std::vector<std::string>{});
}

// ---- names holding a NUL ----------------------------------------------------------------------

// A NUL inside a listed path would end the name the file system sees: "mods/a.jar\0.txt" would
// write over mods/a.jar, and "mods/b.jar\0" would be fetched, then deleted as unlisted, on every
// run. Such a path fails the path check, before anything is fetched or deleted, and the answer
// shows it with the NUL escaped.
TEST(SyncFiles, PathHoldingANulIsRefusedBeforeAnythingIsFetchedOrDeleted) {
    const std::string nul(1, '\0');
    struct Case {
        std::vector<std::pair<std::string, std::string>> listed;  // path, content
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"mods/a.jar", "the real jar"}, {"mods/a.jar" + nul + ".txt", "other bytes"}},
         "err Invalid file path (path traversal): mods/a.jar\\u0000.txt"},
        {{{"mods/b.jar" + nul, "fetched and deleted"}}, "err Invalid file path (path traversal): mods/b.jar\\u0000"},
        {{{nul + "x", "no name"}}, "err Invalid file path (path traversal): \\u0000x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Service svc;
        TempDir dir;
        const fs::path game = dir.path();
        put(game / "mods/a.jar", "the player's jar");
        put(game / "mods/b.jar", "another");
        json files = json::array();
        for (std::size_t i = 0; i < c.listed.size(); ++i)
            files.push_back(svc.serve(c.listed[i].first, std::to_string(i), c.listed[i].second));
        svc.manifest(files, nullptr, "full_sync");
        auto out = svc.sync(game.string());
        EXPECT_EQ(out.answer(), c.error);
        // The answer text itself holds no raw NUL byte.
        EXPECT_EQ(out.answer().find('\0'), std::string::npos);
        EXPECT_TRUE(out.events.empty());
        // Only the manifest was requested, so no listed file was fetched before the refusal.
        EXPECT_EQ(svc.server.total_requests(), 1u);  // the manifest only
        // Both local jars are untouched, even though the root type is full_sync.
        EXPECT_EQ(tree(game), (std::set<std::string>{"mods/", "mods/a.jar", "mods/b.jar"}));
        EXPECT_EQ(read_file((game / "mods/a.jar").string()), "the player's jar");
    }
}
