// Self-update: the launcher version query, the update download with its check and verified
// digest, and the start of the verified installer, against a local server and real files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "support/poll.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/invoke.hpp"

using namespace ostrel::test;
using nlohmann::json;
using ostrel::platform::sha256_hex;
namespace fs = std::filesystem;

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Builds the event pair a download is expected to emit, with the payload written as compact JSON;
// progress(9, 9) gives {"downloaded":9,"total":9}, which must match the emitted text exactly.
std::pair<std::string, std::string> progress(std::uint64_t downloaded, std::uint64_t total) {
    return {"launcher-update-progress",
            R"({"downloaded":)" + std::to_string(downloaded) + R"(,"total":)" + std::to_string(total) + "}"};
}

// The default size of 0 means no size is declared, so the body is unbounded and the total in the
// progress events comes from the server's answer.
json download_args(const std::string& url, const std::string& hash, std::int64_t size = 0) {
    return {{"url", url}, {"fileSize", size}, {"expectedHash", hash}};
}

// Waits until `path` exists (a detached child writes it).
bool wait_for_file(const std::string& path) {
    // The installer is started detached, so its record can appear after the command has returned;
    // the check is polled for up to sixty seconds rather than tested once.
    return ostrel::test::eventually([&] { return fs::exists(path); }, std::chrono::seconds(60));
}

// A private temporary folder for the launcher: TMPDIR points at root/tmp.
class Updater : public ::testing::Test {
protected:
    // Member initializers have already run here, so tmp is root/tmp; pointing TMPDIR at it makes
    // the launcher place exe and archive inside this test's own folder.
    void SetUp() override {
        fs::create_directory(tmp);
        ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
    }
    // TMPDIR is removed, not restored to any value it had before the test.
    void TearDown() override { unsetenv("TMPDIR"); }

    // One application for the whole test: the verified digest lives for its run.
    std::shared_ptr<ostrel::platform::HeadlessShell> app = std::make_shared<ostrel::platform::HeadlessShell>();
    // Every call goes through the same shared app, so the digest verified by one download is still
    // there for a later install_launcher_update in the same test.
    ostrel::test::CallOutcome call_command(const std::string& name, const json& args) {
        return ostrel::test::call_command(app, name, args);
    }

    // An installer that records how it was started in root/record.
    std::string installer_script() const {
        // The script writes its argument count and then each argument to record.part and renames
        // it to record, so wait_for_file only ever sees a complete record; started with the single
        // argument /S it writes "1\n/S\n".
        return "#!/bin/sh\nexec >/dev/null 2>&1\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + ".part' && mv '" +
               record + ".part' '" + record + "'\n";
    }

    FakeHttpServer server;
    // root is declared before the paths below, which are built from it during member
    // initialization; moving it after them would build them from an unconstructed TempDir.
    TempDir root;
    std::string tmp = root.path() + "/tmp";
    // The two names a download can be saved under; which one is chosen depends on how the URL
    // ends.
    std::string exe = tmp + "/ostrel-launcher-update.exe";
    std::string archive = tmp + "/ostrel-launcher-update.app.tar.gz";
    std::string record = root.path() + "/record";
};

}  // namespace

// ---- fetch_launcher_version ----------------------------------------------------------------

TEST_F(Updater, VersionNoneOn204AndStatusOtherwiseIgnored) {
    // The version is the integer 2, yet the answers below print 2.0, so the command reads it as a
    // floating-point number.
    const std::string record_body = R"({"version":2,"release_notes":"n","platforms":[]})";
    server.on("/launcher/version", Reply::status_only(204));
    auto out = call_command("fetch_launcher_version", {{"apiBase", server.base_url()}, {"r2PublicUrl", "x"}});
    EXPECT_EQ(out.answer(), "ok null");
    auto request = server.last_request("/launcher/version");
    ASSERT_TRUE(request);
    // The command adds ?type=update to the request it sends.
    EXPECT_EQ(request->target, "/launcher/version?type=update");

    // A 500 status with a well-formed body is still decoded and returned: the status is not
    // checked for this query.
    server.on("/launcher/version", Reply::json(record_body, 500));
    out = call_command("fetch_launcher_version", {{"apiBase", server.base_url()}, {"r2PublicUrl", ""}});
    EXPECT_EQ(out.answer(), R"(ok {"version":2.0,"release_notes":"n","platforms":[]})");

    // Four bodies that all fail decoding: an empty one, a version given as a string, trailing
    // garbage after the JSON, and a body cut off by the server.
    for (auto reply : {Reply::json(""), Reply::json(R"({"version":"2.1.0","release_notes":"","platforms":[]})"),
                       Reply::json(record_body + "x"), Reply::truncated(record_body, 500)}) {
        server.on("/launcher/version", reply);
        out = call_command("fetch_launcher_version", {{"apiBase", server.base_url()}, {"r2PublicUrl", ""}});
        EXPECT_EQ(out.answer(), "err error decoding response body") << reply.body;
    }

    // A trailing slash on apiBase is not trimmed, so the request goes to //launcher/version; the
    // handler and the request count confirm the doubled slash.
    server.on("//launcher/version", Reply::json(record_body));
    out = call_command("fetch_launcher_version", {{"apiBase", server.base_url() + "/"}, {"r2PublicUrl", ""}});
    EXPECT_EQ(out.answer(), R"(ok {"version":2.0,"release_notes":"n","platforms":[]})");
    EXPECT_EQ(server.request_count("//launcher/version"), 1u);

    RefusedPort refused_port;
    auto refused = refused_port.base_url();
    // The error for a refused connection names the full URL, query included.
    out = call_command("fetch_launcher_version", {{"apiBase", refused}, {"r2PublicUrl", ""}});
    EXPECT_EQ(out.answer(), "err error sending request for url (" + refused + "/launcher/version?type=update)");
}

TEST_F(Updater, VersionAddressesCompletedFromTheFileStore) {
    // The version record carries an unknown "extra" field, which is dropped from the answer, and
    // platforms with various r2_hash lengths and missing fields.
    server.on("/launcher/version",
              Reply::json(R"({"version":2.5,"release_notes":"notes","extra":1,"platforms":[)"
                          R"({"platform":"a","r2_hash":"abcdef","signature":"sig","file_size":10},)"
                          R"({"platform":"b","r2_hash":"ab"},)"
                          R"({"platform":"c","r2_hash":"x"},)"
                          R"({"platform":"d","download_url":"https://keep/me","r2_hash":"abcdef"},)"
                          R"({"platform":"e"},)"
                          R"({"platform":"f","r2_hash":"a\u00e9z"},)"
                          R"({"platform":"g","r2_hash":"\u00e9xy"}]})"));
    auto platform = [](const std::string& name, const std::string& url, const std::string& hash,
                       const std::string& sig = "", int size = 0) {
        // Every platform in the answer carries all five fields; missing ones come back as empty
        // strings and a file_size of 0.
        return R"({"platform":")" + name + R"(","download_url":")" + url + R"(","r2_hash":")" + hash +
               R"(","signature":")" + sig + R"(","file_size":)" + std::to_string(size) + "}";
    };
    auto expected = [&](const std::string& base) {
        auto url = [&](const std::string& rest) { return base.empty() ? "" : base + rest; };
        // The address is the file store base, then the first two bytes of r2_hash, then the rest:
        // "abcdef" gives /ab/cdef and "ab" gives /ab/. "x" is too short and gets no address; d
        // keeps its own download_url. For f the two-byte split falls inside the two-byte é, so no
        // address is made, while for g it falls just after é, giving /é/xy.
        return R"(ok {"version":2.5,"release_notes":"notes","platforms":[)" +
               platform("a", url("/ab/cdef"), "abcdef", "sig", 10) + "," + platform("b", url("/ab/"), "ab") + "," +
               platform("c", "", "x") + "," + platform("d", "https://keep/me", "abcdef") + "," +
               platform("e", "", "") + "," + platform("f", "", "a\u00e9z") + "," +
               platform("g", url("/\u00e9/xy"), "\u00e9xy") + "]}";
    };
    struct Case {
        std::string file_store, base;
    };
    for (const auto& c : std::vector<Case>{{"https://cdn.test", "https://cdn.test"},
                                           {"https://cdn.test//", "https://cdn.test"},
                                           {"/", ""},
                                           {"", ""}}) {
        auto out = call_command("fetch_launcher_version", {{"apiBase", server.base_url()}, {"r2PublicUrl", c.file_store}});
        if (c.file_store == "/") {
            // A base of slashes only is empty once trimmed, and the completion still runs.
            EXPECT_NE(out.answer().find(R"("download_url":"/ab/cdef")"), std::string::npos) << out.answer();
        } else {
            EXPECT_EQ(out.answer(), expected(c.base)) << c.file_store;
        }
    }
}

// ---- download_launcher_update --------------------------------------------------------------

TEST_F(Updater, FileNameFollowsTheUrlEnding) {
    // Matching by prefix lets the paths with a query or a fragment below reach the same handler.
    server.on_prefix("/pkg", Reply::bytes("payload"));
    const auto hash = sha256_hex("payload");
    struct Case {
        std::string path, file;
    };
    // Only a URL whose very last characters are a lowercase .tar.gz is saved as the archive; a
    // query, a fragment or upper case after it leaves the .exe name, and .app.tar.gz still counts
    // as .tar.gz.
    for (const auto& c : std::vector<Case>{{"/pkg.tar.gz", archive},
                                           {"/pkg.tar.gz?v=2", exe},
                                           {"/pkg.TAR.GZ", exe},
                                           {"/pkg.tar.gz#top", exe},
                                           {"/pkg.exe", exe},
                                           {"/pkg.app.tar.gz", archive}}) {
        auto out = call_command("download_launcher_update", download_args(server.url(c.path), hash));
        EXPECT_EQ(out.answer(), "ok \"" + c.file + "\"") << c.path;
        // Each case overwrites any file left at the same name by an earlier case.
        EXPECT_EQ(read_file(c.file), "payload");
    }
}

TEST_F(Updater, ProgressTotals) {
    const std::string body(4000, 'u');
    const auto hash = sha256_hex(body);
    server.on("/plain", Reply::bytes(body));
    // The delay keeps the two chunks apart, so the first produces its own progress event at 1500
    // bytes.
    server.on("/chunked", Reply::chunked({body.substr(0, 1500), body.substr(1500)}).with_chunk_delay(std::chrono::milliseconds(30)));
    struct Case {
        std::string path;
        std::int64_t file_size;
        std::uint64_t total;
    };
    // The total is the declared size when it is above 0; otherwise it is the announced length,
    // 4000 for /plain, or 0 for the chunked body, which announces none. A declared size larger
    // than the body (5000) is reported as the total and still succeeds.
    for (const auto& c : std::vector<Case>{{"/plain", 0, 4000},
                                           {"/plain", -1, 4000},
                                           {"/plain", 5000, 5000},
                                           {"/chunked", 0, 0},
                                           {"/chunked", -7, 0},
                                           {"/chunked", 99999, 99999}}) {
        auto out = call_command("download_launcher_update", download_args(server.url(c.path), hash, c.file_size));
        EXPECT_EQ(out.answer(), "ok \"" + exe + "\"") << c.path << " " << c.file_size;
        ASSERT_FALSE(out.events.empty());
        for (const auto& [name, payload] : out.events) {
            EXPECT_EQ(name, "launcher-update-progress");
            EXPECT_EQ(json::parse(payload)["total"], c.total) << payload;
        }
        // The last event always reports all 4000 bytes, whatever total was declared.
        EXPECT_EQ(out.events.back(), progress(4000, c.total));
        if (c.path == "/chunked") {
            EXPECT_EQ(out.events.front(), progress(1500, c.total));
        }
    }
}

// The size the page passes bounds the body: longer, announced or streamed (however slowly), ends
// at once and leaves no file; no size (0 or less) bounds nothing.
TEST_F(Updater, DeclaredSizeBoundsTheBody) {
    const std::string body(4000, 'u');
    server.on("/plain", Reply::bytes(body));
    server.on("/chunked", Reply::chunked({body.substr(0, 1500), body.substr(1500)}));
    // Without its bound this body would run for half an hour.
    server.on("/endless", Reply::chunked(std::vector<std::string>(20000, std::string(1024, 'e')))
                              .with_chunk_delay(std::chrono::milliseconds(100)));
    struct Case {
        std::string path;
        std::int64_t file_size;
        std::string answer;
    };
    // An announced body longer than the bound is refused with its exact length; a streamed one is
    // refused with the bytes read so far, hence "at least". For /endless only the prefix is fixed,
    // since the count depends on timing.
    for (const auto& c : std::vector<Case>{{"/plain", 3999, "err Size mismatch: expected 3999 bytes, got 4000"},
                                           {"/chunked", 1000, "err Size mismatch: expected 1000 bytes, got at least 1500"},
                                           {"/endless", 10, "err Size mismatch: expected 10 bytes, got at least "},
                                           {"/plain", 4000, "ok \"" + exe + "\""},
                                           {"/plain", 0, "ok \"" + exe + "\""}}) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.file_size));
        // Removing the file first keeps a previous case's file from passing the existence check
        // below.
        fs::remove(exe);
        auto out = call_command("download_launcher_update", download_args(server.url(c.path), sha256_hex(body), c.file_size));
        EXPECT_TRUE(out.answer().starts_with(c.answer)) << out.answer();
        EXPECT_EQ(fs::exists(exe), c.answer.starts_with("ok"));
    }
    // /plain is fetched by three cases, so each call makes its own request and nothing is reused
    // between downloads.
    EXPECT_EQ(server.request_count("/plain"), 3u);
}

TEST_F(Updater, StatusOutsideSuccessFailsWithoutAFile) {
    server.on("/missing", Reply::text("gone", 404));
    server.on("/odd", Reply::text("odd", 599));
    // The chain of two redirects ending at /missing shows redirects are followed and the final
    // status is what is judged.
    auto hop = server.redirect_chain("/hop", 2, "/missing");
    for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"/missing", "HTTP 404 Not Found"}, {"/odd", "HTTP 599 <unknown status code>"}, {hop, "HTTP 404 Not Found"}}) {
        auto out = call_command("download_launcher_update", download_args(server.url(path), sha256_hex("gone")));
        EXPECT_EQ(out.answer(), "err " + text);
        // The status is checked before any body is read, so no progress event is sent.
        EXPECT_TRUE(out.events.empty());
        EXPECT_FALSE(fs::exists(exe)) << path;
    }
}

TEST_F(Updater, EmptyAnswerIsCheckedLikeAnyOther) {
    server.on("/none", Reply::status_only(204));
    // A 204 has no body, so the file is created empty and checked against the digest of empty
    // input; with no bytes read, no progress event is sent.
    auto out = call_command("download_launcher_update", download_args(server.url("/none"), sha256_hex("")));
    EXPECT_EQ(out.answer(), "ok \"" + exe + "\"");
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(fs::file_size(exe), 0u);
}

TEST_F(Updater, MismatchRemovesTheFile) {
    server.on("/u.exe", Reply::bytes("installer"));
    const auto hash = sha256_hex("installer");
    std::string upper = hash;
    // The digest is compared as an exact string: upper case, an empty hash and a trailing space
    // each fail, and the error quotes the expected value as given.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const auto& expected : {upper, std::string(), hash + " "}) {
        auto out = call_command("download_launcher_update", download_args(server.url("/u.exe"), expected));
        EXPECT_EQ(out.answer(), "err Hash mismatch: expected " + expected + ", got " + hash);
        // "installer" is nine bytes and its announced length gives the total, so the one event is
        // progress(9, 9) even though the download then fails.
        EXPECT_EQ(out.events, (Events{progress(9, 9)}));
        EXPECT_FALSE(fs::exists(exe));
    }
}

TEST_F(Updater, CutBodyLeavesNoFileAndTheDigest) {
    server.on("/good.tar.gz", Reply::bytes("not a program"));
    // The server cuts the body after the chunks, so some bytes arrive, producing progress events,
    // before the read fails.
    server.on("/cut", Reply::chunked_cut({"part-one", "part-two"}).with_chunk_delay(std::chrono::milliseconds(30)));
    server.on("/bad", Reply::bytes("other"));
    const auto good = sha256_hex("not a program");
    ASSERT_EQ(call_command("download_launcher_update", download_args(server.url("/good.tar.gz"), good)).answer(),
              "ok \"" + archive + "\"");

    auto out = call_command("download_launcher_update", download_args(server.url("/cut"), good));
    EXPECT_EQ(out.answer(), "err error decoding response body");
    ASSERT_FALSE(out.events.empty());
    EXPECT_FALSE(fs::exists(exe));  // nothing partial is left under the name
    // Neither failure replaces the digest verified by the first download.
    EXPECT_EQ(call_command("download_launcher_update", download_args(server.url("/bad"), good)).answer(),
              "err Hash mismatch: expected " + good + ", got " + sha256_hex("other"));

    // The digest of the good download still stands: any other file is refused with it...
    ostrel::test::write_file(exe, "zzz");
    EXPECT_EQ(call_command("install_launcher_update", {{"path", exe}}).answer(),
              "err Hash mismatch: expected " + good + ", got " + sha256_hex("zzz"));
    // ...and the archive passes every check but is no program.
    auto install = call_command("install_launcher_update", {{"path", archive}});
    // The archive is in the temp folder and matches the digest, so it gets as far as being
    // executed; the exec failure is reported and no exit is requested.
    EXPECT_EQ(install.answer(), "err Failed to launch installer: Exec format error");
    EXPECT_FALSE(install.exit_requested);
}

// Each successful download replaces the verified digest, so the earlier file at the .exe name is
// refused against the later archive's digest.
TEST_F(Updater, LastSuccessfulDownloadIsTheVerifiedOne) {
    server.on("/one", Reply::bytes("one"));
    server.on("/two.tar.gz", Reply::bytes("two"));
    ASSERT_TRUE(call_command("download_launcher_update", download_args(server.url("/one"), sha256_hex("one"))).result);
    ASSERT_TRUE(
        call_command("download_launcher_update", download_args(server.url("/two.tar.gz"), sha256_hex("two"))).result);
    EXPECT_EQ(call_command("install_launcher_update", {{"path", exe}}).answer(),
              "err Hash mismatch: expected " + sha256_hex("two") + ", got " + sha256_hex("one"));
}

TEST_F(Updater, ReplacesWhateverWasAtTheName) {
    // A link left at the file's name is replaced, never followed.
    std::string victim = root.path() + "/victim";
    ostrel::test::write_file(victim, "keep me");
    // A link at the file's name points outside the temp folder to a file that must survive the
    // download.
    fs::create_symlink(victim, exe);
    server.on("/u", Reply::bytes("new"));
    EXPECT_EQ(call_command("download_launcher_update", download_args(server.url("/u"), sha256_hex("new"))).answer(),
              "ok \"" + exe + "\"");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(exe));
    EXPECT_EQ(read_file(exe), "new");
    // The saved file ends with owner read, write and execute permissions only.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms::owner_all);
}

// ---- install_launcher_update ---------------------------------------------------------------

TEST_F(Updater, InstallerMustBeTheVerifiedFileInTheTempFolder) {
    const auto script = installer_script();
    server.on("/setup", Reply::bytes(script));
    // The downloaded script's digest becomes the verified one, so the copies below differ from it
    // only in where they are.
    ASSERT_TRUE(call_command("download_launcher_update", download_args(server.url("/setup"), sha256_hex(script))).result);

    // The same bytes elsewhere.
    for (const auto& place : {root.path() + "/outside/setup", root.path() + "/tmp2/setup"}) {
        ostrel::test::write_file(place, script);
        fs::permissions(place, fs::perms::owner_all);
    }
    fs::create_directory(tmp + "/sub");
    fs::create_symlink(root.path() + "/outside/setup", tmp + "/link");
    struct Case {
        std::string path, error;
    };
    // The location check runs before the digest check: identical bytes outside the temp folder,
    // reached through .., in a sibling folder with a similar name, or through a link in the temp
    // folder are all refused by place. A path through the missing folder absent is not found even
    // though ostrel-launcher-update.exe exists, so the path is resolved on disk rather than
    // simplified as text; an empty path is not found either.
    for (const auto& c : std::vector<Case>{
             {root.path() + "/outside/setup", "Installer must be in the temp directory"},
             {tmp + "/../outside/setup", "Installer must be in the temp directory"},
             {root.path() + "/tmp2/setup", "Installer must be in the temp directory"},
             {tmp + "/link", "Installer must be in the temp directory"},
             {tmp + "/absent", "Installer file not found"},
             {tmp + "/absent/../ostrel-launcher-update.exe", "Installer file not found"},
             {"", "Installer file not found"},
         }) {
        auto out = call_command("install_launcher_update", {{"path", c.path}});
        EXPECT_EQ(out.answer(), "err " + c.error) << c.path;
        EXPECT_FALSE(out.exit_requested);
    }
    // No refused call started the installer, since it would have written the record.
    EXPECT_FALSE(fs::exists(record));

    // One changed byte.
    ostrel::test::write_file(tmp + "/changed", script + "#");
    // A file inside the temp folder passes the location check and reaches the digest check.
    EXPECT_EQ(call_command("install_launcher_update", {{"path", tmp + "/changed"}}).answer(),
              "err Hash mismatch: expected " + sha256_hex(script) + ", got " + sha256_hex(script + "#"));

    // A path through ".." that stays inside is judged by where it leads: the installer starts.
    auto out = call_command("install_launcher_update", {{"path", tmp + "/sub/../ostrel-launcher-update.exe"}});
    EXPECT_EQ(out.answer(), "ok null");
    EXPECT_EQ(out.exit_requested, 0);
    ASSERT_TRUE(wait_for_file(record));
    // The installer is started with the single argument /S.
    EXPECT_EQ(read_file(record), "1\n/S\n");
    // Starting the installer does not remove the downloaded file.
    EXPECT_TRUE(fs::exists(exe));
}

TEST_F(Updater, ThroughInvoke) {
    const auto script = installer_script();
    // The chunked body splits the script after ten bytes, which gives the first progress event
    // below.
    server.on("/setup", Reply::chunked({script.substr(0, 10), script.substr(10)}).with_chunk_delay(std::chrono::milliseconds(30)));
    server.on("/launcher/version", Reply::json(R"({"version":3,"release_notes":"r","platforms":[{"platform":"linux","r2_hash":"0123"}]})"));
    // The child process gets the same temp folder through its environment.
    std::map<std::string, std::string> env{{"TMPDIR", tmp}};

    // A command given as arguments runs alone in its own process; its answer is written to the
    // output followed by a newline.
    auto version = run_invoke({"fetch_launcher_version", json{{"apiBase", server.base_url()}, {"r2PublicUrl", "https://f"}}.dump()}, env);
    EXPECT_EQ(version.out,
              R"(ok {"version":3.0,"release_notes":"r","platforms":[{"platform":"linux","download_url":"https://f/01/23","r2_hash":"0123","signature":"","file_size":0}]})"
              "\n");
    auto bad_version = run_invoke({"fetch_launcher_version", R"({"apiBase":"","r2PublicUrl":""})"}, env);
    // An empty apiBase is refused while the request is being built, before anything is sent.
    EXPECT_EQ(bad_version.out, "err builder error\n");
    EXPECT_EQ(bad_version.exit_code, 1);

    // Without a server answer to hash, the empty expected hash is never compared; the 404 is
    // reported first.
    auto missing = run_invoke({"download_launcher_update", download_args(server.url("/nothing"), "").dump()}, env);
    EXPECT_EQ(missing.out, "err HTTP 404 Not Found\n");
    EXPECT_EQ(missing.exit_code, 1);
    // fileSize must be a whole number: 1.5 is refused while the arguments are read.
    auto bad_size = run_invoke({"download_launcher_update", R"({"url":"x","fileSize":1.5,"expectedHash":""})"}, env);
    EXPECT_EQ(bad_size.out, "err invalid args `fileSize` for command `download_launcher_update`: invalid type: "
                            "floating point `1.5`, expected i64\n");

    // The verified digest lives for one run: download and install in one process.
    auto run = run_invoke({}, env,
                          "download_launcher_update " + download_args(server.url("/setup"), sha256_hex(script), 0).dump() +
                              "\ninstall_launcher_update " + json{{"path", exe}}.dump() + "\n");
    // Events are printed before the command's answer; the total is 0 because the body is chunked
    // and no size is declared.
    EXPECT_EQ(run.out, "event launcher-update-progress {\"downloaded\":10,\"total\":0}\n"
                       "event launcher-update-progress {\"downloaded\":" + std::to_string(script.size()) +
                           ",\"total\":0}\n"
                           "ok \"" + exe + "\"\n"
                           "ok null\n");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_TRUE(wait_for_file(record));
    EXPECT_EQ(read_file(record), "1\n/S\n");

    // In a new run nothing is verified yet.
    auto later = run_invoke({"install_launcher_update", json{{"path", exe}}.dump()}, env);
    // A new process starts with an empty verified digest, so the same file that just installed is
    // now refused.
    EXPECT_EQ(later.out, "err Hash mismatch: expected , got " + sha256_hex(script) + "\n");
    EXPECT_EQ(later.exit_code, 1);
}
