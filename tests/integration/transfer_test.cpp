// The transfer engine against a real server on 127.0.0.1: digests, failures that leave nothing
// behind, retries and their pauses, the limit in flight, connection reuse, cancelling, and the
// file-system rules (temporary name, permission bits, links at the destination).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/crypto.hpp"
#include "platform/temp_file.hpp"
#include "platform/transfer.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

using namespace ostrel::test;
namespace http = ostrel::http;
namespace platform = ostrel::platform;
using platform::DigestKind;
using platform::TransferItem;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The one body most tests serve; the expectations derive from it, so changing the text needs no
// other edit.
constexpr char kBody[] = "the body of the file";
// Computed once through the same platform function the engine reports with, so the expected value
// and the reported one come from a single implementation.
const std::string kSha256 = ostrel::platform::sha256_hex(kBody);

// Sets only the URL, destination and digest settings; fields such as size and mode keep their
// defaults unless a test assigns them on the returned item.
TransferItem item(const std::string& url, const fs::path& dest, DigestKind kind = DigestKind::None,
                  std::string expected = {}) {
    TransferItem i;
    i.request.url = url;
    i.dest = dest;
    i.digest = kind;
    i.expected_digest = std::move(expected);
    return i;
}

// Each byte goes through unsigned char before toupper, because passing a negative char is
// undefined; the result checks that an expected digest in capitals still matches.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every case runs twice, once into a folder that does not exist yet and once over an existing
// file, so each outcome is also checked for what it leaves on disk.
TEST(Transfer, OutcomesTable) {
    FakeHttpServer server;
    server.on("/file", Reply::bytes(kBody));
    server.on("/chunked", Reply::chunked({"the body ", "of the file"}));
    server.on("/cut", Reply::truncated("the bo", 100));
    server.on("/cut-chunks", Reply::chunked_cut({"the ", "body"}));
    server.on("/missing", Reply::text("<html>not here</html>", 404));
    server.on("/broken", Reply::text("oops", 500));
    // A 204 with no body counts as success; its digest is that of the empty string.
    server.on("/empty", Reply::status_only(204));
    server.on("/moved", Reply::redirect("/file"));

    // Only a valid-looking SHA-1 that differs from the body's is needed here, to force a mismatch.
    const std::string sha1 = "2d7c2c7aa3ad84ec1e8d36b3c8a6c5d3b2c4a5f5";  // some other SHA-1
    struct Case {
        std::string name;
        std::string path;
        DigestKind kind;
        std::string expected;
        // What should come out: an error kind and text, or success with this digest.
        std::optional<http::ErrorKind> error;
        std::string text;
        // Digest mismatches still carry the digest actually computed in the error; failures that
        // never finished hashing expect it empty.
        std::string digest;
    };
    // Computed with the streaming hasher rather than written out, so the expected SHA-1 can never
    // drift from kBody.
    auto real_sha1 = [] {
        ostrel::platform::Hasher h(ostrel::platform::Hasher::Algorithm::Sha1);
        h.update(kBody);
        return h.hex_digest();
    }();
    // An empty expected digest means nothing is checked, but the digest of the chosen kind is
    // still returned, as the "digest taken, not checked" and "empty body" rows show.
    const std::vector<Case> cases = {
        {"none", "/file", DigestKind::None, "", {}, "", ""},
        {"sha1", "/file", DigestKind::Sha1, real_sha1, {}, "", real_sha1},
        {"sha256", "/file", DigestKind::Sha256, kSha256, {}, "", kSha256},
        {"sha256 in capitals", "/file", DigestKind::Sha256, upper(kSha256), {}, "", kSha256},
        {"digest taken, not checked", "/chunked", DigestKind::Sha256, "", {}, "", kSha256},
        {"redirected", "/moved", DigestKind::Sha256, kSha256, {}, "", kSha256},
        {"empty body", "/empty", DigestKind::Sha256, "", {}, "", ostrel::platform::sha256_hex("")},
        {"sha1 mismatch", "/file", DigestKind::Sha1, sha1, http::ErrorKind::Digest,
         "Hash mismatch: expected " + sha1 + ", got " + real_sha1, real_sha1},
        {"sha256 mismatch", "/file", DigestKind::Sha256, std::string(64, 'a'), http::ErrorKind::Digest,
         "Hash mismatch: expected " + std::string(64, 'a') + ", got " + kSha256, kSha256},
        {"cut body", "/cut", DigestKind::Sha256, "", http::ErrorKind::Decode, "error decoding response body", ""},
        {"cut chunks", "/cut-chunks", DigestKind::None, "", http::ErrorKind::Decode, "error decoding response body", ""},
        {"404", "/missing", DigestKind::None, "", http::ErrorKind::Status, "HTTP 404 Not Found", ""},
        {"500", "/broken", DigestKind::Sha256, "", http::ErrorKind::Status, "HTTP 500 Internal Server Error", ""},
    };

    for (const bool existing : {false, true}) {
        TempDir dir;
        // The "sub" folder is absent before the transfer in the first pass, so success also proves
        // the engine creates missing parents.
        const fs::path dest = fs::path(dir.path()) / "sub" / "out.bin";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (existing ? " (replacing a file)" : ""));
            // The folder is cleared before each case so that nothing from the previous case can
            // hide, or fake, a leftover.
            fs::remove_all(fs::path(dir.path()) / "sub");
            if (existing) {
                fs::create_directories(dest.parent_path());
                write_file(dest, "good old content");
            }
            auto r = platform::transfer_one(item(server.url(c.path), dest, c.kind, c.expected));
            if (c.error) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, *c.error);
                EXPECT_EQ(r.error().text, c.text);
                EXPECT_EQ(r.error().actual_digest, c.digest);
                if (c.error == http::ErrorKind::Status) {
                    // The status is read from the expected text, for example "HTTP 404 Not Found"
                    // gives substr(5, 3) = "404" and so 404.
                    EXPECT_EQ(r.error().status, std::stoi(c.text.substr(5, 3)));
                }
                // Nothing of the failed body anywhere; what was there is untouched.
                if (existing) {
                    EXPECT_EQ(read_file(dest), "good old content");
                    // Exactly one name means no temporary file was left beside the untouched
                    // original.
                    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"out.bin"});
                } else {
                    EXPECT_FALSE(fs::exists(dest));
                    // Whether the parent folder exists after a failure is left open; if it does,
                    // it must be empty.
                    if (fs::exists(dest.parent_path())) {
                        EXPECT_TRUE(names_in(dest.parent_path()).empty());
                    }
                }
            } else {
                ASSERT_TRUE(r) << r.error().text;
                EXPECT_EQ(r->digest, c.digest);
                // Only the /empty route expects an empty body; every other success row serves
                // kBody.
                std::string expected_body = c.path == "/empty" ? "" : kBody;
                EXPECT_EQ(r->bytes, expected_body.size());
                EXPECT_EQ(read_file(dest), expected_body);
                EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"out.bin"});
            }
        }
    }
}

TEST(Transfer, ManyItemsAnswerInOrderWithProgress) {
    FakeHttpServer server;
    TempDir dir;
    std::vector<TransferItem> items;
    std::vector<std::string> bodies;
    for (int i = 0; i < 30; ++i) {
        // Sizes grow by 777 bytes per item, from 1000 for item 0 to 1000 + 29 * 777 = 23533 for
        // item 29, and the letters cycle through a to z, so a mixed-up result would show.
        bodies.push_back(std::string(1000 + i * 777, static_cast<char>('a' + i % 26)));
        server.on("/f" + std::to_string(i), Reply::bytes(bodies.back()));
        items.push_back(item(server.url("/f" + std::to_string(i)), fs::path(dir.path()) / ("f" + std::to_string(i)),
                             DigestKind::Sha256, ostrel::platform::sha256_hex(bodies.back())));
    }
    // No handler is registered for this path, so item 7 must fail with a 404 while the others run
    // around it.
    items[7].request.url = server.url("/nothing-here");

    std::vector<std::uint64_t> last_progress(items.size(), 0);
    std::vector<int> done_calls(items.size(), 0);
    platform::TransferOptions options;
    options.max_in_flight = 4;
    // The progress callback must report a strictly growing count for each item and the full size
    // as total on every call.
    options.on_progress = [&](std::size_t i, std::uint64_t received, std::optional<std::uint64_t> total) {
        EXPECT_GT(received, last_progress[i]);
        EXPECT_EQ(total, bodies[i].size());
        last_progress[i] = received;
    };
    // Returning true lets the run go on; the counts prove each item is reported exactly once,
    // failures included.
    options.on_done = [&](std::size_t i, const platform::TransferResult&) {
        ++done_calls[i];
        return true;
    };
    auto results = platform::run_transfers(std::move(items), options);
    ASSERT_EQ(results.size(), 30u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(done_calls[i], 1) << i;
        if (i == 7) {
            ASSERT_FALSE(results[i]);
            EXPECT_EQ(results[i].error().text, "HTTP 404 Not Found");
            // The failed item must never have reported progress.
            EXPECT_EQ(last_progress[i], 0u);
            continue;
        }
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().text;
        EXPECT_EQ(results[i]->digest, ostrel::platform::sha256_hex(bodies[i]));
        EXPECT_EQ(last_progress[i], bodies[i].size());
        EXPECT_EQ(read_file(dir.path() + "/f" + std::to_string(i)), bodies[i]);
    }
    // There are 29 files because item 7 wrote nothing, and no extra name means no temporary
    // remains.
    EXPECT_EQ(names_in(dir.path()).size(), 29u);  // no temporary file left
}

TEST(Transfer, RetriesFollowThePolicyAndItsPauses) {
    FakeHttpServer server;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> seen;
    // The handler may be called from server threads, so the log is guarded; the first two requests
    // get 503 and the third gets the body.
    server.on("/flaky", [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        seen.push_back(std::chrono::steady_clock::now());
        return seen.size() < 3 ? Reply::text("busy", 503) : Reply::bytes(kBody);
    });
    server.on("/gone", Reply::text("gone", 410));
    TempDir dir;

    platform::TransferOptions options;
    options.retry.attempts = 3;
    // The first pause follows attempt one and the second follows attempt two, which the gaps below
    // check as lower bounds only.
    options.retry.pauses = {150ms, 300ms};
    auto ok = platform::transfer_one(item(server.url("/flaky"), fs::path(dir.path()) / "a"), options);
    ASSERT_TRUE(ok) << ok.error().text;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_GE(seen[1] - seen[0], 150ms);
    EXPECT_GE(seen[2] - seen[1], 300ms);
    EXPECT_EQ(read_file(dir.path() + "/a"), kBody);

    // The last pause repeats; the attempts run out with the last failure.
    options.retry.attempts = 4;
    // With four attempts and a single 50 ms pause, three pauses of 50 ms each give at least 150 ms
    // in total.
    options.retry.pauses = {50ms};
    auto started = std::chrono::steady_clock::now();
    auto gone = platform::transfer_one(item(server.url("/gone"), fs::path(dir.path()) / "b"), options);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "HTTP 410 Gone");
    // This is the first use of /gone, so four requests means every allowed attempt was made.
    EXPECT_EQ(server.request_count("/gone"), 4u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

    // retry_if decides which failures are worth another try.
    options.retry.retry_if = [](const http::Error& e) { return e.kind != http::ErrorKind::Status || e.status >= 500; };
    auto once = platform::transfer_one(item(server.url("/gone"), fs::path(dir.path()) / "c"), options);
    ASSERT_FALSE(once);
    EXPECT_EQ(server.request_count("/gone"), 5u);
    // Only "a" is present, because the failed transfers to "b" and "c" left no file or temporary.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"});
}

// A pause between tries is a wait, not a loop that keeps a core busy.
TEST(Transfer, APauseBetweenTriesWaitsWithoutSpinning) {
    FakeHttpServer server;
    std::atomic<int> calls{0};
    server.on("/busy", [&](const RecordedRequest&) { return ++calls == 1 ? Reply::text("busy", 503) : Reply::bytes(kBody); });
    TempDir dir;
    platform::TransferOptions options;
    options.retry.attempts = 2;
    options.retry.pauses = {1000ms};
    // Sums user and system processor time for the whole process; the microseconds may add up past
    // a second, which the duration arithmetic absorbs.
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto before = cpu();
    auto ok = platform::transfer_one(item(server.url("/busy"), fs::path(dir.path()) / "a"), options);
    const auto used = cpu() - before;
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(calls.load(), 2);
    // A one-second pause that used half a second or more of processor time would mean the wait is
    // busy rather than sleeping.
    EXPECT_LT(used, 500ms) << "the second of waiting took " << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                           << " ms of processor time";
}

TEST(Transfer, NeverMoreInFlightThanTheLimit) {
    FakeHttpServer server;
    // The delay between chunks keeps each transfer open long enough for transfers to overlap.
    server.on_prefix("/slow/", Reply::chunked({"x", "y"}).with_chunk_delay(10ms));
    TempDir dir;
    for (std::size_t limit : {1u, 3u, 8u}) {
        // The server's high-water mark is reset so that each limit is judged on its own run.
        server.reset_max_in_flight();
        std::vector<TransferItem> items;
        for (int i = 0; i < 24; ++i)
            items.push_back(item(server.url("/slow/" + std::to_string(i)), fs::path(dir.path()) / std::to_string(i)));
        platform::TransferOptions options;
        options.max_in_flight = limit;
        for (const auto& r : platform::run_transfers(std::move(items), options)) ASSERT_TRUE(r) << r.error().text;
        EXPECT_LE(server.max_in_flight(), limit);
        // The lower bound, min(limit, 2), is 1 for limit 1 and 2 for limits 3 and 8, proving that
        // real concurrency happens and that the upper check is not trivially met.
        EXPECT_GE(server.max_in_flight(), std::min<std::size_t>(limit, 2));
    }
}

TEST(Transfer, ConnectionsAreReusedWithinARun) {
    // The second argument keeps idle connections open for 30 s, so reuse is not lost to a timeout
    // on a slow machine.
    FakeHttpServer server(64, std::chrono::seconds(30));  // a slow machine must not see idle connections closed
    server.on_prefix("/small/", Reply::bytes("tiny"));
    TempDir dir;
    for (std::size_t limit : {1u, 4u}) {
        server.clear_log();
        std::vector<TransferItem> items;
        for (int i = 0; i < 60; ++i)
            items.push_back(item(server.url("/small/" + std::to_string(i)), fs::path(dir.path()) / std::to_string(i)));
        platform::TransferOptions options;
        options.max_in_flight = limit;
        for (const auto& r : platform::run_transfers(std::move(items), options)) ASSERT_TRUE(r) << r.error().text;
        std::set<int> connections;
        // Each connection has its own client port, so distinct ports count the connections; 60
        // requests over at most "limit" of them proves reuse.
        for (const auto& r : server.requests()) connections.insert(r.remote_port);
        EXPECT_EQ(server.requests().size(), 60u);
        EXPECT_LE(connections.size(), limit) << "limit " << limit;
    }
}

TEST(Transfer, CancellingStopsTheRest) {
    FakeHttpServer server;
    server.on("/quick", Reply::bytes(kBody));
    // Slow enough that the quick one ends first however busy the machine.
    server.on_prefix("/slow/", Reply::chunked({"a", "b", "c", "d"}).with_chunk_delay(500ms));
    TempDir dir;
    std::vector<TransferItem> items;
    items.push_back(item(server.url("/quick"), fs::path(dir.path()) / "quick"));
    for (int i = 0; i < 10; ++i)
        items.push_back(item(server.url("/slow/" + std::to_string(i)), fs::path(dir.path()) / std::to_string(i)));
    std::vector<int> done_calls(items.size(), 0);
    platform::TransferOptions options;
    options.max_in_flight = 3;
    options.on_done = [&](std::size_t i, const platform::TransferResult&) {
        ++done_calls[i];
        // Only item 0 returns false, which cancels everything not yet finished.
        return i != 0;  // the first to end stops everything
    };
    auto results = platform::run_transfers(std::move(items), options);
    ASSERT_TRUE(results[0]);
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_FALSE(results[i]) << i;
        EXPECT_EQ(results[i].error().kind, http::ErrorKind::Cancelled) << i;
        // Cancelled items still get exactly one on_done call, with a Cancelled error.
        EXPECT_EQ(done_calls[i], 1) << i;
    }
    // With three in flight, the last slow item must never have been requested at all.
    EXPECT_LE(server.request_count("/slow/9"), 0u);
    // Only "quick" remains, so cancelled transfers leave neither files nor temporaries.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quick"});
}

TEST(Transfer, FileSystemRules) {
    FakeHttpServer server;
    server.on("/file", Reply::bytes(kBody));
    TempDir dir;
    const fs::path root = dir.path();

    // A name as long as the file system allows still gets its temporary beside it.
    const std::string long_name(255, 'n');
    auto long_done = platform::transfer_one(item(server.url("/file"), root / "long" / long_name));
    ASSERT_TRUE(long_done) << long_done.error().text;
    EXPECT_EQ(read_file((root / "long" / long_name).string()), kBody);

    // A replaced file keeps its bits; a new one gets the asked-for bits.
    write_file((root / "tool").string(), "old");
    // An existing file's bits are kept over the default when it is replaced.
    fs::permissions(root / "tool", static_cast<fs::perms>(0751));
    ASSERT_TRUE(platform::transfer_one(item(server.url("/file"), root / "tool")));
    EXPECT_EQ(file_mode(root / "tool"), 0751u);
    auto fresh = item(server.url("/file"), root / "fresh");
    // The asked-for mode applies to a file created fresh.
    fresh.mode = 0700;
    ASSERT_TRUE(platform::transfer_one(fresh));
    EXPECT_EQ(file_mode(root / "fresh"), 0700u);

    // A link at the destination is replaced, never written through.
    write_file((root / "target").string(), "not to be touched");
    // The destination is a link to another file; the transfer must replace the link itself.
    fs::create_symlink(root / "target", root / "link");
    ASSERT_TRUE(platform::transfer_one(item(server.url("/file"), root / "link")));
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_EQ(read_file((root / "link").string()), kBody);
    EXPECT_EQ(read_file((root / "target").string()), "not to be touched");

    // A folder at the destination is a file-system failure, and stays as it was.
    fs::create_directories(root / "folder" / "inside");
    auto onto_folder = platform::transfer_one(item(server.url("/file"), root / "folder"));
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().kind, http::ErrorKind::FileSystem);
    EXPECT_EQ(names_in(root / "folder"), std::vector<std::string>{"inside"});

    // A parent that is a file: the folder cannot be made.
    auto under_file = platform::transfer_one(item(server.url("/file"), root / "target" / "x"));
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, http::ErrorKind::FileSystem);
    EXPECT_EQ(read_file((root / "target").string()), "not to be touched");
}

// A body larger than the size its document declares stops as soon as that shows (by its announced
// length, or at the slice that passes the size), is not tried again however many tries the
// policy allows, and leaves nothing; a body of the size, or shorter, lands.
TEST(Transfer, DeclaredSizeBoundsTheBody) {
    FakeHttpServer server;
    // 1 << 20 = 1048576 bytes, sent with an announced length, so the size failure can name the
    // exact figure.
    server.on("/announced", Reply::bytes(std::string(std::size_t{1} << 20, 'a')));
    // 64 chunks of 16384 bytes each, with no announced length, so the failure can only say "at
    // least".
    server.on("/streamed", Reply::chunked(std::vector<std::string>(64, std::string(16384, 's'))));
    server.on("/exact", Reply::bytes(std::string(927, 'e')));
    server.on("/shorter", Reply::bytes("short"));
    const std::string declared = "Size mismatch: expected 927 bytes, got ";
    struct Case {
        std::string path;
        std::string text;  // how the failure begins; empty: success
    };
    const std::vector<Case> cases = {
        {"/announced", declared + "1048576"},
        {"/streamed", declared + "at least "},
        {"/exact", ""},
        {"/shorter", ""},
    };
    platform::TransferOptions options;
    // Three attempts are allowed, yet each path must be requested exactly once: size failures are
    // not retried, and successes need only one request.
    options.retry.attempts = 3;
    options.retry.pauses = {10ms};
    for (const bool existing : {false, true}) {
        TempDir dir;
        const fs::path dest = fs::path(dir.path()) / "libs" / "lib.jar";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (existing ? " (replacing a file)" : ""));
            // The log is cleared per case so that request_count counts only the current case.
            server.clear_log();
            fs::remove_all(dest.parent_path());
            if (existing) {
                fs::create_directories(dest.parent_path());
                write_file(dest, "good old content");
            }
            auto t = item(server.url(c.path), dest);
            // 927 matches /exact, while "short" is below it and must still be accepted.
            t.size = 927;
            auto r = platform::transfer_one(t, options);
            EXPECT_EQ(server.request_count(c.path), 1u);
            if (c.text.empty()) {
                ASSERT_TRUE(r) << r.error().text;
                EXPECT_EQ(read_file(dest), c.path == "/exact" ? std::string(927, 'e') : "short");
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, http::ErrorKind::Size);
            // Only the start of the text is compared, because the streamed case reports however
            // many bytes it had seen when it stopped.
            EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
            if (existing) {
                EXPECT_EQ(read_file(dest), "good old content");
                EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"lib.jar"});
            } else if (fs::exists(dest.parent_path())) {
                EXPECT_TRUE(names_in(dest.parent_path()).empty());
            }
        }
    }
}

// However large the size a document states, and however long the limits are set, the time a
// transfer is allowed saturates instead of overflowing: a body served normally lands.
TEST(Transfer, HugeDeclaredSizesAndLimitsStillTransfer) {
    FakeHttpServer server;
    server.on("/announced", Reply::bytes("library"));
    server.on("/streamed", Reply::chunked({"libr", "ary"}));
    // Each value goes in as a declared size, from large through 1 << 63 to the maximum, against
    // both an announced-length reply and a chunked one.
    const std::vector<std::uint64_t> sizes = {98'303'999'016'960ull, 1ull << 53, 1ull << 63,
                                              std::numeric_limits<std::uint64_t>::max()};
    // Each run gets a fresh folder so that sizes and paths cannot interfere.
    auto run_all = [&] {
        for (std::uint64_t size : sizes) {
            for (const char* path : {"/announced", "/streamed"}) {
                SCOPED_TRACE(std::string(path) + " declared " + std::to_string(size));
                TempDir dir;
                const fs::path dest = fs::path(dir.path()) / "lib.jar";
                auto t = item(server.url(path), dest);
                t.size = size;
                auto r = platform::transfer_one(t);
                ASSERT_TRUE(r) << r.error().text;
                EXPECT_EQ(read_file(dest), "library");
            }
        }
    };
    run_all();
    // The current limits are saved and put back afterwards, so later tests run with the usual
    // values; in between, all five are set to the largest millisecond count.
    const auto kept = http::time_limits();
    constexpr auto longest = std::chrono::milliseconds::max();
    http::set_time_limits({longest, longest, longest, longest, longest});
    run_all();
    http::set_time_limits(kept);
}

TEST(Transfer, StaleTemporariesAreRemovedByPatternOnly) {
    TempDir dir;
    const fs::path root = dir.path();
    // Only names of the form ".ostrel-" plus exactly 16 lowercase hex digits plus ".part" count as
    // stale.
    const std::vector<std::string> stale = {".ostrel-0123456789abcdef.part", ".ostrel-ffffffffffffffff.part"};
    // Each kept name breaks the pattern in one way: capital hex, too few digits, another prefix,
    // an extra suffix, or an unrelated name.
    const std::vector<std::string> kept = {".ostrel-0123456789ABCDEF.part", ".ostrel-0123.part", "a.part",
                                           ".ostrel-0123456789abcdef.part.bak", "game.jar"};
    for (const auto& n : stale) write_file((root / n).string(), "x");
    for (const auto& n : kept) write_file((root / n).string(), "x");
    fs::create_directories(root / "sub");
    write_file((root / "sub" / stale[0]).string(), "x");  // not recursive
    // Only files are removed; a folder with a matching name stays.
    fs::create_directories(root / ".ostrel-aaaaaaaaaaaaaaaa.part");  // a folder of that name stays

    platform::remove_stale_temporaries(root);
    auto expected = kept;
    expected.push_back("sub");
    expected.push_back(".ostrel-aaaaaaaaaaaaaaaa.part");
    // The expected list is sorted to match the order names_in returns.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(root), expected);
    EXPECT_TRUE(fs::exists(root / "sub" / stale[0]));
    platform::remove_stale_temporaries(root / "does-not-exist");  // no failure
}

}  // namespace
