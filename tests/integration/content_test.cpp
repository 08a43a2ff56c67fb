// The content queries against a local content service: URLs, the published filter, the order,
// the conversions' inputs, and every failure text, for each of the five queries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/invoke.hpp"

using namespace ostrel::test;
using nlohmann::json;

namespace {

// Builds one service group record as JSON text. The slug also serves as the name, and the status
// is copied as given, so tests can vary its case and surrounding spaces. Every other field is
// null, zero or false.
std::string group(int id, const std::string& slug, const std::string& status) {
    return R"({"id":)" + std::to_string(id) + R"(,"slug":")" + slug + R"(","name":")" + slug +
           R"(","description":null,"icon_hash":null,"cover_hash":null,"status":")" + status +
           R"(","social_links":null,"requires_whitelist":false,"online_count":0,"is_online":false})";
}

// Builds the page record that fetch_games is expected to make from group(id, slug, "published")
// when r2PublicUrl is empty: the slug becomes the string id, the numeric id becomes group_id, and
// the null hashes give empty image URLs.
std::string game(const std::string& slug, int id) {
    return R"({"id":")" + slug + R"(","group_id":)" + std::to_string(id) + R"(,"name":")" + slug +
           R"(","description":"","cover_image_url":"","hero_image_url":"","status":"published",)"
           R"("online_count":0,"is_online":false,"requires_whitelist":false,"social_links":null})";
}

// One member of the table: its command, the path it requests under the base, its arguments
// (the base filled in), one valid service record and the page record made from it.
struct Query {
    // Command name passed to call_command or, through run_invoke, to the invoke process.
    std::string command;
    // Appended to the base exactly as written, so "/groups" under base "/api" is requested as
    // "/api/groups".
    std::string path;
    json args;  // without apiBase
    // A single element; tests wrap it in brackets, once or twice, to form the service's array.
    std::string record;
    // The expected conversion of record, compared textually inside the "ok [...]" answer.
    std::string page;
};

const std::vector<Query>& queries() {
    // Further expectations: lang "fr-CA" picks the "fr" name. gameId "sky%20block" goes into the
    // path unchanged. tagId -5 fills both the path and game_id "-5". Numeric ids become strings,
    // such as 9 to "9". An empty category becomes null. An i18n map entry for the lang replaces
    // the plain text, while a null map keeps it. With an empty r2PublicUrl, the notification's
    // image_url becomes null.
    static const std::vector<Query> table = {
        {"fetch_games", "/groups", {{"lang", "de"}, {"r2PublicUrl", "https://cdn.test//"}},
         R"({"id":7,"slug":"skyblock","name":{"en":"Sky","de":"Himmel"},"description":"d","icon_hash":"abcdef",)"
         R"("cover_hash":"123456","status":"published","social_links":{"x":1},"requires_whitelist":true,)"
         R"("sort_order":3,"online_count":12,"is_online":true})",
         R"({"id":"skyblock","group_id":7,"name":"Himmel","description":"d",)"
         R"("cover_image_url":"https://cdn.test/ab/cdef","hero_image_url":"https://cdn.test/12/3456",)"
         R"("status":"published","online_count":12,"is_online":true,"requires_whitelist":true,"social_links":{"x":1}})"},
        {"fetch_launch_modes", "/groups/sky%20block/tags",
         {{"gameId", "sky%20block"}, {"lang", "fr-CA"}, {"r2PublicUrl", "https://cdn.test"}},
         R"({"id":4,"group_id":7,"slug":"s","name":{"fr":"Survie","en":"Survival"},"background_hash":"ffee00","sort_order":1})",
         R"({"id":4,"name":"Survie","image":"https://cdn.test/ff/ee00"})"},
        {"fetch_versions", "/tags/-5/versions", {{"tagId", -5}},
         R"({"id":9,"tag_id":-5,"version_name":"1.20.1","is_primary":true,"minecraft_config":{"a":1},)"
         R"("server_list":[1],"manifest_hash":"mh","total_size":-3})",
         R"({"id":"9","game_id":"-5","version":"1.20.1","release_notes":"","download_url":"","file_size":-3,)"
         R"("checksum":"mh","is_latest":true,"minecraft_config":{"a":1},"server_list":[1]})"},
        {"fetch_announcements", "/announcements", {{"lang", "en"}, {"r2PublicUrl", "/s/"}},
         R"({"id":"a1","group_id":0,"title":"T","content":"C","title_i18n":null,"content_i18n":{"en":"Body"},)"
         R"("image_url":"abc","category":"","created_at":"2024-01-01"})",
         R"({"id":"a1","title":"T","content":"Body","image_url":"/s/ab/c","game_id":"0","date":"2024-01-01","category":null})"},
        {"fetch_notifications", "/notifications", {{"lang", "en"}, {"r2PublicUrl", ""}},
         R"({"id":"n1","title":"T","message":"M","title_i18n":{"en":"Hi"},"message_i18n":null,)"
         R"("notification_type":"info","image_url":"abcdef","created_at":""})",
         R"({"id":"n1","title":"Hi","message":"M","notification_type":"info","created_at":"","game_id":null,"image_url":null})"},
    };
    return table;
}

// Takes args by value, so the shared table entry is never changed; apiBase is added, or
// overwritten if present.
json with_base(json args, const std::string& base) {
    args["apiBase"] = base;
    return args;
}

}  // namespace

// Two identical records must come back converted, both in service order. There must be exactly one
// GET, and it must carry no Authorization header.
TEST(ContentQueries, EachQueryRequestsItsPathAndConvertsWithItsInputs) {
    FakeHttpServer server;
    for (const auto& q : queries()) {
        // The route sits under /api, so the query must keep the base's own path rather than
        // replace it.
        server.on("/api" + q.path, Reply::json("[" + q.record + "," + q.record + "]"));
        auto out = call_command(q.command, with_base(q.args, server.url("/api")));
        EXPECT_EQ(out.answer(), "ok [" + q.page + "," + q.page + "]") << q.command;
        EXPECT_EQ(server.request_count("/api" + q.path), 1u) << q.command;
        auto request = server.last_request("/api" + q.path);
        ASSERT_TRUE(request) << q.command;
        EXPECT_EQ(request->method, "GET");
        EXPECT_FALSE(request->header("Authorization")) << q.command;
        // These queries answer without emitting any events.
        EXPECT_TRUE(out.events.empty());
    }
}

// The base is joined to the path without trimming: base "/api/" and path "/groups" give a request
// to "/api//groups", which is the only route registered here.
TEST(ContentQueries, BaseIsUsedVerbatim) {
    FakeHttpServer server;
    for (const auto& q : queries()) {
        server.on("/api/" + q.path, Reply::json("[]"));
        auto out = call_command(q.command, with_base(q.args, server.url("/api/")));
        EXPECT_EQ(out.answer(), "ok []") << q.command;
        EXPECT_EQ(server.request_count("/api/" + q.path), 1u) << "two slashes for " << q.command;
    }
}

// Only a status exactly equal to "published" passes. "Published", " published", "published " and
// "draft" are all dropped. Survivors keep the service order, b before a, and are not sorted by id.
TEST(ContentQueries, OnlyPublishedGroupsInServiceOrder) {
    FakeHttpServer server;
    server.on("/groups", Reply::json("[" + group(2, "b", "published") + "," + group(3, "c", "Published") + "," +
                                     group(4, "d", " published") + "," + group(5, "e", "published ") + "," +
                                     group(6, "f", "draft") + "," + group(1, "a", "published") + "]"));
    auto out = call_command("fetch_games", {{"apiBase", server.base_url()}, {"lang", "en"}, {"r2PublicUrl", ""}});
    EXPECT_EQ(out.answer(), "ok [" + game("b", 2) + "," + game("a", 1) + "]");

    // When every group is filtered out, the answer is an empty array rather than an error.
    server.on("/groups", Reply::json("[" + group(6, "f", "draft") + "]"));
    out = call_command("fetch_games", {{"apiBase", server.base_url()}, {"lang", "en"}, {"r2PublicUrl", ""}});
    EXPECT_EQ(out.answer(), "ok []");

    // A draft is read in full before the filter: a malformed one fails the whole answer.
    server.on("/groups", Reply::json("[" + group(2, "b", "published") + R"(,{"id":6,"slug":"f","status":"draft"}])"));
    out = call_command("fetch_games", {{"apiBase", server.base_url()}, {"lang", "en"}, {"r2PublicUrl", ""}});
    EXPECT_EQ(out.answer(), "err error decoding response body");
}

// A 500 reply whose body reads still gives "ok", so the HTTP status plays no part in the outcome.
TEST(ContentQueries, StatusIsNotLookedAt) {
    FakeHttpServer server;
    for (const auto& q : queries()) {
        server.on(q.path, Reply::json("[" + q.record + "]", 500));
        EXPECT_EQ(call_command(q.command, with_base(q.args, server.base_url())).answer(), "ok [" + q.page + "]")
            << q.command;
    }
}

// Any body that is not exactly one JSON array of readable records gives the same text, whatever
// its status or content type. This covers empty bodies, trailing data, an element missing fields,
// and bodies cut off mid-length or mid-chunk.
TEST(ContentQueries, BodiesThatDoNotReadFailAlike) {
    struct Case {
        const char* what;
        Reply reply;
    };
    std::vector<Case> cases = {
        {"object with 404", Reply::json(R"({"error":"not found"})", 404)},
        {"empty 204", Reply::status_only(204)},
        {"empty 200", Reply::json("")},
        {"trailing text", Reply::json("[] x")},
        {"two arrays", Reply::json("[][]")},
        {"element that does not read", Reply::json(R"([{"id":"x"}])")},
        {"html page", Reply::text("<html>oops</html>", 502)},
        {"cut body", Reply::truncated("[", 100)},
        {"cut chunks", Reply::chunked_cut({"[", " "})},
    };
    FakeHttpServer server;
    for (const auto& q : queries()) {
        for (const auto& c : cases) {
            server.on(q.path, c.reply);
            EXPECT_EQ(call_command(q.command, with_base(q.args, server.base_url())).answer(),
                      "err error decoding response body")
                << q.command << ": " << c.what;
        }
    }
}

// Failures before or during sending produce distinct texts. An empty or unparsable base gives a
// bare builder error. A base with a non-http scheme gives a builder error that names the joined
// URL. Refused connections and redirect loops also name the URL.
TEST(ContentQueries, ClientFailuresNameTheUrl) {
    FakeHttpServer server;
    // Every answer under /r/ is one more redirect: the eleventh in a row fails.
    server.on_prefix("/r/", [](const RecordedRequest& r) { return Reply::redirect(r.path + "/n"); });
    RefusedPort refused_port;
    std::string refused = refused_port.base_url();
    std::string ten_hops;
    // Each hop appends "/n", so after ten redirects the URL is path + ten "/n". The error names
    // that URL, because following it would be the eleventh redirect.
    for (int i = 0; i < 10; ++i) ten_hops += "/n";

    for (const auto& q : queries()) {
        SCOPED_TRACE(q.command);
        auto run = [&](const std::string& base) { return call_command(q.command, with_base(q.args, base)).answer(); };
        EXPECT_EQ(run(""), "err builder error");
        EXPECT_EQ(run("not a url"), "err builder error");
        EXPECT_EQ(run("ftp://127.0.0.1/x"), "err builder error for url (ftp://127.0.0.1/x" + q.path + ")");
        EXPECT_EQ(run(refused), "err error sending request for url (" + refused + q.path + ")");
        // The uppercase scheme is accepted, and the URL in the error is in server.url's form.
        EXPECT_EQ(run("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/r"),
                  "err error following redirect for url (" + server.url("/r" + q.path + ten_hops) + ")");
    }
    // The start of the chain was requested once for fetch_games, so the failure did not retry from
    // the beginning.
    EXPECT_EQ(server.request_count("/r" + queries()[0].path), 1u);
}

// Arguments are checked before anything is sent. 3000000000 exceeds the i32 maximum of 2147483647,
// and strings or fractions are rejected by type. When both apiBase and lang are wrong, only
// apiBase is reported.
TEST(ContentQueries, ArgumentErrorsComeFirstAndSendNothing) {
    FakeHttpServer server;
    // Every path answers "[]", so any request that slipped through would be counted by
    // total_requests.
    server.on_prefix("/", Reply::json("[]"));
    auto base = server.base_url();
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    std::vector<Case> cases = {
        {"fetch_versions", {{"apiBase", base}, {"tagId", 2.5}},
         "invalid args `tagId` for command `fetch_versions`: invalid type: floating point `2.5`, expected i32"},
        {"fetch_versions", {{"apiBase", base}, {"tagId", "5"}},
         "invalid args `tagId` for command `fetch_versions`: invalid type: string \"5\", expected i32"},
        {"fetch_versions", {{"apiBase", base}, {"tagId", 3000000000LL}},
         "invalid args `tagId` for command `fetch_versions`: invalid value: integer `3000000000`, expected i32"},
        {"fetch_launch_modes", {{"apiBase", base}, {"lang", "en"}, {"r2PublicUrl", ""}},
         "invalid args `gameId` for command `fetch_launch_modes`: command fetch_launch_modes missing required key "
         "gameId"},
        {"fetch_games", {{"apiBase", nullptr}, {"lang", 1}},
         "invalid args `apiBase` for command `fetch_games`: invalid type: null, expected a string"},
        {"fetch_notifications", {{"apiBase", base}, {"lang", "en"}},
         "invalid args `r2PublicUrl` for command `fetch_notifications`: command fetch_notifications missing "
         "required key r2PublicUrl"},
        {"fetch_announcements", {{"apiBase", base}, {"r2PublicUrl", 5}},
         "invalid args `lang` for command `fetch_announcements`: command fetch_announcements missing required key "
         "lang"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_command(c.command, c.args).answer(), "err " + c.error);
    EXPECT_EQ(server.total_requests(), 0u);
}

// Runs the same queries through the invoke process. Arguments pass as JSON text, each answer is
// one line ending in a newline, and the exit code is 0 for ok and 1 for err.
TEST(ContentQueries, ThroughInvoke) {
    FakeHttpServer server;
    // Each query has its own path, so all routes can be registered before the loop.
    for (const auto& q : queries()) server.on(q.path, Reply::json("[" + q.record + "]"));
    for (const auto& q : queries()) {
        auto ok = run_invoke({q.command, with_base(q.args, server.base_url()).dump()});
        EXPECT_EQ(ok.out, "ok [" + q.page + "]\n") << q.command;
        EXPECT_EQ(ok.exit_code, 0);
        // A new refused port is made for each query, and its URL must appear in that query's error
        // line.
        RefusedPort refused_port;
        auto refused = refused_port.base_url();
        auto err = run_invoke({q.command, with_base(q.args, refused).dump()});
        EXPECT_EQ(err.out, "err error sending request for url (" + refused + q.path + ")\n") << q.command;
        EXPECT_EQ(err.exit_code, 1);
    }
}
