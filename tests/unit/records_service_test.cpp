// The content service's records: catalogue, news, launcher version and sync manifest, with
// their array forms, field rules, list readers and round trips.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/records.hpp"
#include "support/record_checks.hpp"

using namespace ostrel::models;
using nlohmann::json;

namespace {

using ostrel::test::strip_position;
using ostrel::test::text_error;
using ostrel::test::value_error;

// The record's full array form, element by element, and what a prefix of n elements gives:
// -1 reads, otherwise the position named by "invalid length".
struct ArrayForm {
    // Type name as it appears in every expected message, e.g. "expected struct ServerEntry with 2
    // elements" or "invalid type: integer `7`, expected struct ServerEntry".
    std::string name;
    // JSON text of each array element in field order. Prefixes of this list are fed to both
    // readers, and the full list plus one extra null tests the surplus case.
    std::vector<std::string> elements;
    // Must hold elements.size() + 1 entries, because the loop below visits n = 0 through count
    // inclusive. A value of -1 means the prefix reads and must also round trip. Any other value is
    // the length the error names. That length is not always n: for ApiTag, prefixes of 1 and 2
    // elements both report "invalid length 3".
    std::vector<int> outcome;  // indexed by n = 0 .. elements.size()
    // Reads from JSON text and yields the error message, or nullopt on success. The message is
    // compared exactly against strings that carry no position.
    std::function<std::optional<std::string>(const std::string&)> text;
    // Same contract as text, but reads through the already-parsed JSON value instead of the text.
    std::function<std::optional<std::string>(const std::string&)> value;
    // True only when the document reads and every re-read of its written form yields an equal
    // record.
    std::function<bool(const std::string&)> round_trips;
};

// Bundles the per-type checks so that records of different types can share one table. text and
// value are the support helpers instantiated for T.
template <class T>
ArrayForm form(std::string name, std::vector<std::string> elements, std::vector<int> outcome) {
    return {std::move(name), std::move(elements), std::move(outcome), text_error<T>, value_error<T>,
            [](const std::string& text) {
                // A document that fails to read counts as not round-tripping, so the test fails if
                // an expected-good prefix is rejected here.
                auto r = read_json<T>(text);
                if (!r) return false;
                auto written = write_json(*r);
                auto again = read_json<T>(written);
                // Re-reads the written text both as text and through json::parse. This way both
                // reader paths must agree with the original record, not just with each other.
                auto by_value = read_value<T>(json::parse(written));
                return again && *again == *r && by_value && *by_value == *r;
            }};
}

// Joins the first n elements into a JSON array. n = 0 gives "[]", and elements {"\"n\"", "\"a\""}
// with n = 1 give ["n"]. n must not exceed elements.size().
std::string array_of(const std::vector<std::string>& elements, std::size_t n) {
    std::string out = "[";
    // Each element after the first is preceded by a comma, so no trailing comma is produced.
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + elements[i];
    return out + "]";
}

}  // namespace

// For each record, checks every prefix of its array form, one surplus element, and a non-container
// input on both reader paths.
TEST(ServiceRecords, ArrayFormsOfEveryRecord) {
    // Expected lengths, traced from the tables: ServerEntry needs both elements. PlatformDownload
    // and ApiManifestResponse read from a single element, and only "[]" fails. ApiGroup's prefixes
    // of 9 and 10 elements both report 10, its 11-element prefix reports 11, and the 12-element
    // array reads.
    std::vector<ArrayForm> forms = {
        form<ApiGroup>("ApiGroup",
                       {"1", "\"slug\"", R"({"en":"N","de":"M"})", "\"D\"", "\"icon\"", "null", "\"published\"",
                        R"({"discord":"x"})", "true", "4", "10", "false"},
                       {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 10, 11, -1}),
        form<ApiTag>("ApiTag", {"3", "1", "\"s\"", "\"N\"", "null", "2"}, {0, 3, 3, 3, 4, -1, -1}),
        form<ApiTagVersion>("ApiTagVersion",
                            {"1", "2", "\"v\"", "true", R"({"loader":"forge"})", "17", R"([{"name":"a"}])",
                             "\"hash\"", "5000000000"},
                            {0, 1, 2, 3, 4, 7, 7, 7, 8, -1}),
        form<ServerEntry>("ServerEntry", {"\"n\"", "\"a\""}, {0, 1, -1}),
        form<ApiAnnouncement>("ApiAnnouncement",
                              {"\"a1\"", "null", "\"T\"", "\"C\"", R"({"en":"t"})", R"({"en":"c"})", "\"img\"",
                               "\"news\"", "\"2024-01-01\""},
                              {0, 1, 2, 3, 4, 5, -1, -1, -1, -1}),
        form<ApiNotification>("ApiNotification",
                              {"\"n1\"", "\"T\"", "\"M\"", "null", "\"t\"", "\"info\"", "\"img\"", "\"2024\""},
                              {0, 1, 2, 3, 4, 5, -1, -1, -1}),
        form<PlatformDownload>("PlatformDownload", {"\"windows\"", "\"u\"", "\"h\"", "\"sig\"", "5"},
                               {0, -1, -1, -1, -1, -1}),
        form<LauncherVersionInfo>("LauncherVersionInfo", {"2.5", "\"notes\"", R"([["linux"]])"}, {0, 1, 2, -1}),
        form<ApiManifestResponse>("ApiManifestResponse", {R"([["p","h",1,"u"]])", R"([["d","full_sync"]])", "\"inherit\""},
                                  {0, -1, -1, -1}),
        form<ApiManifestFile>("ApiManifestFile", {"\"p\"", "\"h\"", "-1", "\"u\""}, {0, 1, 2, 3, -1}),
        form<ApiManifestFolder>("ApiManifestFolder", {"\"p\"", "\"full_sync\""}, {0, 1, -1}),
    };
    for (const auto& f : forms) {
        const std::size_t count = f.elements.size();
        // The same suffix serves every prefix, e.g. "struct ApiTag with 6 elements", so the named
        // total is always the full element count, not the prefix length.
        const std::string array_text = "struct " + f.name + " with " + std::to_string(count) + " elements";
        for (std::size_t n = 0; n <= count; ++n) {
            std::string doc = array_of(f.elements, n);
            std::optional<std::string> expected;
            // Example: ApiTag at n = 1 has outcome 3, giving "invalid length 3, expected struct
            // ApiTag with 6 elements". At n = 5, outcome is -1, so expected stays nullopt and the
            // prefix must read.
            if (f.outcome[n] >= 0) expected = "invalid length " + std::to_string(f.outcome[n]) + ", expected " + array_text;
            EXPECT_EQ(f.text(doc), expected) << doc;
            EXPECT_EQ(f.value(doc), expected) << doc;
            // Round trips are only meaningful for prefixes that read; failing prefixes stop at the
            // error comparison.
            if (!expected) {
                EXPECT_TRUE(f.round_trips(doc)) << doc;
            }
        }
        // One extra element past the full form. Here the two paths disagree in wording.
        auto surplus = f.elements;
        surplus.push_back("null");
        std::string doc = array_of(surplus, surplus.size());
        // The text path reports "trailing characters", while the value path counts the elements.
        // For ServerEntry, ["n","a",null] gives "invalid length 3, expected fewer elements in
        // array".
        EXPECT_EQ(f.text(doc), "trailing characters") << doc;
        EXPECT_EQ(f.value(doc), "invalid length " + std::to_string(surplus.size()) + ", expected fewer elements in array")
            << doc;
        // A scalar where a record is expected is rejected with the value's kind and the struct
        // name on both paths: an integer on the text path, a string on the value path.
        EXPECT_EQ(f.text("7"), "invalid type: integer `7`, expected struct " + f.name);
        EXPECT_EQ(f.value("\"x\""), "invalid type: string \"x\", expected struct " + f.name);
    }
}

namespace {

// One input document and the single message expected from both reader paths.
struct FieldCase {
    std::string doc;
    std::optional<std::string> error;  // both paths; nullopt: reads
};

// Runs each case through text_error and value_error and requires the same outcome from both. The
// document is streamed with each failure so a failing case can be identified.
template <class T>
void check_both_paths(const std::vector<FieldCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<T>(c.doc), c.error) << c.doc;
        EXPECT_EQ(value_error<T>(c.doc), c.error) << c.doc;
    }
}

// An empty optional spelled as a name, so case tables read "doc, ok" for documents that must be
// accepted.
const std::optional<std::string> ok;

}  // namespace

TEST(ServiceRecords, CatalogueFields) {
    // head plus rest is the smallest ApiGroup these cases accept. icon_hash, cover_hash and
    // sort_order are omitted and take defaults.
    const std::string rest = R"("status":"published","social_links":null,"requires_whitelist":false,"online_count":3,"is_online":true)";
    const std::string head = R"("id":7,"slug":"s","name":"N","description":null)";
    // icon_hash accepts null but sort_order does not, so only the first is nullable. social_links
    // must be present even though null is allowed. In the last case social_links is 1 and no error
    // names it; the failure comes from online_count being 2.0.
    check_both_paths<ApiGroup>({
        {"{" + head + "," + rest + "}", ok},
        {"{" + head + R"(,"icon_hash":null,)" + rest + "}", ok},
        {"{" + head + R"(,"icon_hash":5,)" + rest + "}", "invalid type: integer `5`, expected a string"},
        {"{" + head + R"(,"sort_order":null,)" + rest + "}", "invalid type: null, expected i32"},
        {"{" + head + R"(,"status":"x","requires_whitelist":false,"online_count":3,"is_online":true})",
         "missing field `social_links`"},
        {R"({"slug":"s","name":"N","description":"D","social_links":[],"requires_whitelist":true,"online_count":1})",
         "missing field `id`"},
        {"{" + head + R"(,"social_links":null,"requires_whitelist":false,"is_online":true})", "missing field `status`"},
        {R"({"id":"7","slug":"s","name":"N","description":null,)" + rest + "}", "invalid type: string \"7\", expected i32"},
        {"{" + head + R"(,"status":"p","social_links":1,"requires_whitelist":false,"online_count":2.0,"is_online":true})",
         "invalid type: floating point `2.0`, expected i32"},
    });
    // Omitted optional fields stay empty, and sort_order falls back to 0. description and
    // social_links keep the JSON null they were given.
    auto group = read_json<ApiGroup>("{" + head + "," + rest + "}");
    ASSERT_TRUE(group);
    EXPECT_FALSE(group->icon_hash);
    EXPECT_FALSE(group->cover_hash);
    EXPECT_EQ(group->sort_order, 0);
    EXPECT_TRUE(group->description.is_null());
    EXPECT_TRUE(group->social_links.is_null());

    // sort_order and slug may be omitted, but an explicit null is rejected for both.
    check_both_paths<ApiTag>({
        {R"({"id":3,"name":"N"})", ok},
        {R"({"id":3,"name":"N","sort_order":null})", "invalid type: null, expected i32"},
        {R"({"id":3,"name":"N","slug":null})", "invalid type: null, expected a string"},
        {R"({"name":"N"})", "missing field `id`"},
        {R"({"id":3})", "missing field `name`"},
    });
    // Omitted slug becomes "" and sort_order becomes 0. The brace order matches the array form:
    // id, sort_order, slug, name, then two trailing members.
    EXPECT_EQ(*read_json<ApiTag>(R"({"id":3,"name":"N"})"), (ApiTag{3, 0, "", "N", std::nullopt, 0}));
    // A five-element array reads. The null fifth element gives nullopt, and the missing sixth
    // defaults to 0.
    EXPECT_EQ(*read_json<ApiTag>(R"([3,1,"s","N",null])"), (ApiTag{3, 1, "s", "N", std::nullopt, 0}));

    const std::string v = R"("id":1,"tag_id":2,"version_name":"v","is_primary":true)";
    // The same number 5000000000 is accepted for total_size but rejected for tag_id as out of i32
    // range, so total_size is wider than 32 bits. Numbers given as strings are not converted.
    check_both_paths<ApiTagVersion>({
        {"{" + v + "}", ok},
        {"{" + v + R"(,"minecraft_config":null,"server_list":null})", ok},
        {"{" + v + R"(,"jdk_version_id":"17"})", "invalid type: string \"17\", expected i32"},
        {"{" + v + R"(,"total_size":5000000000})", ok},
        {R"({"id":1,"tag_id":5000000000,"version_name":"v","is_primary":true})",
         "invalid value: integer `5000000000`, expected i32"},
        {R"({"id":1,"version_name":"v"})", "missing field `tag_id`"},
    });
    // Omitted optional members stay empty, and the omitted server_list holds JSON null.
    auto minimal = read_json<ApiTagVersion>("{" + v + "}");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->minecraft_config);
    EXPECT_FALSE(minimal->jdk_version_id);
    EXPECT_FALSE(minimal->manifest_hash);
    EXPECT_FALSE(minimal->total_size);
    EXPECT_TRUE(minimal->server_list.is_null());
    // Confirms the value survives reading intact rather than being truncated to 32 bits.
    EXPECT_EQ(*read_json<ApiTagVersion>("{" + v + R"(,"total_size":5000000000})")->total_size, 5000000000);

    // A document that also carries "port" still reads; address is required.
    check_both_paths<ServerEntry>({
        {R"({"name":"n","address":"a","port":25565})", ok},
        {R"({"name":"n"})", "missing field `address`"},
    });
}

// read_json_list accepts whitespace around the array, accepts an empty array for each record type,
// and rejects a non-array or trailing text. One bad element fails the whole list with that
// element's error.
TEST(ServiceRecords, ListReaders) {
    const std::string good = R"({"id":1,"slug":"a","name":"A","description":"","status":"published","social_links":null,"requires_whitelist":false,"online_count":0,"is_online":false})";
    const std::string no_slug = R"({"id":2,"name":"B","description":"","status":"published","social_links":null,"requires_whitelist":false,"online_count":0,"is_online":false})";
    auto two = read_json_list<ApiGroup>(" [" + good + "," + good + "]\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    auto bad = read_json_list<ApiGroup>("[" + good + "," + no_slug + "]");
    ASSERT_FALSE(bad);
    // The second element lacks slug, and the list reports that message. strip_position removes the
    // location part before comparing.
    EXPECT_EQ(strip_position(bad.error()), "missing field `slug`");
    EXPECT_TRUE(read_json_list<ApiGroup>("[]")->empty());
    EXPECT_TRUE(read_json_list<ApiTag>("[]")->empty());
    EXPECT_TRUE(read_json_list<ApiTagVersion>(" [ ] ")->empty());
    EXPECT_TRUE(read_json_list<ServerEntry>("[]")->empty());
    EXPECT_EQ(strip_position(read_json_list<ApiGroup>("{}").error()), "invalid type: map, expected a sequence");
    EXPECT_EQ(strip_position(read_json_list<ApiAnnouncement>("null").error()), "invalid type: null, expected a sequence");
    EXPECT_EQ(strip_position(read_json_list<ServerEntry>("[] x").error()), "trailing characters");
    // Elements of one list may mix object and array forms.
    auto servers = read_json_list<ServerEntry>(R"([{"name":"A","address":"a.example"},["B","b.example:25566"]])");
    ASSERT_TRUE(servers);
    EXPECT_EQ(*servers, (std::vector<ServerEntry>{{"A", "a.example"}, {"B", "b.example:25566"}}));
}

TEST(ServiceRecords, NewsFields) {
    // a holds the required announcement keys. title_i18n must appear even when null.
    const std::string a = R"("id":"a1","title":"T","content":"C","title_i18n":null,"content_i18n":{"en":"c"})";
    // group_id accepts null but rejects a fraction and values beyond i32. image_url and category
    // reject null. Key matching is case-sensitive ("Title" does not satisfy title). A repeated
    // unknown key is accepted.
    check_both_paths<ApiAnnouncement>({
        {"{" + a + "}", ok},
        {"{" + a + R"(,"group_id":null})", ok},
        {"{" + a + R"(,"group_id":2.5})", "invalid type: floating point `2.5`, expected i32"},
        {"{" + a + R"(,"group_id":3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"id":17,"title":"T","content":"C","title_i18n":null,"content_i18n":null})",
         "invalid type: integer `17`, expected a string"},
        {R"({"id":"a","title":"T","content":"C","content_i18n":null})", "missing field `title_i18n`"},
        {"{" + a + R"(,"image_url":null})", "invalid type: null, expected a string"},
        {"{" + a + R"(,"category":null})", "invalid type: null, expected a string"},
        {R"({"content":"C","title_i18n":null,"content_i18n":null})", "missing field `id`"},
        {R"({"id":"a","Title":"T","content":"C","title_i18n":null,"content_i18n":null})", "missing field `title`"},
        {R"({"id":"a","title":"T","content":"C","title_i18n":null,"content_i18n":null,"x":1,"x":2})", ok},
    });
    // Checked on the text path only: a repeated known key is an error even though the record would
    // otherwise read.
    EXPECT_EQ(text_error<ApiAnnouncement>("{" + a + R"(,"title":"again"})"), "duplicate field `title`");
    auto minimal = read_json<ApiAnnouncement>("{" + a + "}");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->group_id);
    // Concatenation checks all three defaults are empty in one comparison.
    EXPECT_EQ(minimal->image_url + minimal->category + minimal->created_at, "");
    EXPECT_TRUE(minimal->title_i18n.is_null());
    // Six elements are enough for the array form. Empty objects serve for the i18n members, and
    // the last three fields default to "".
    auto six = read_json<ApiAnnouncement>(R"(["a",null,"T","C",{},{}])");
    ASSERT_TRUE(six);
    EXPECT_FALSE(six->group_id);
    EXPECT_EQ(six->image_url + six->category + six->created_at, "");
    // The third element lacks id, so the whole list fails with that message.
    auto list = read_json_list<ApiAnnouncement>("[{" + a + "},{" + a + R"(},{"title":"T","content":"C","title_i18n":null,"content_i18n":null}])");
    ASSERT_FALSE(list);
    EXPECT_EQ(strip_position(list.error()), "missing field `id`");

    // notification_type is present in the minimal accepted case. created_at rejects null just as
    // the announcement's optional strings do.
    check_both_paths<ApiNotification>({
        {R"({"id":"n","title":"T","message":"M","title_i18n":null,"message_i18n":null,"notification_type":"info"})", ok},
        {R"({"id":"n","title":"T","title_i18n":null,"message_i18n":null})", "missing field `message`"},
        {R"({"id":"n","title":"T","message":"M","title_i18n":null,"message_i18n":null,"notification_type":"info","created_at":null})",
         "invalid type: null, expected a string"},
    });
}

TEST(ServiceRecords, LauncherVersion) {
    // An integer version is accepted into the double field and is written back with ".0".
    auto info = read_json<LauncherVersionInfo>(R"({"version":2,"release_notes":"","platforms":[]})");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->platforms.empty());
    EXPECT_EQ(write_json(*info), R"({"version":2.0,"release_notes":"","platforms":[]})");

    // Opening text up to the platforms array, so each case only supplies its elements.
    const std::string p = R"({"version":1,"release_notes":"n","platforms":[)";
    // An integer literal too large for i64 still reads as f64. file_size must fit i64, so 2^63
    // fails while -1 passes. An empty inner array fails as a PlatformDownload array form of 5
    // elements.
    check_both_paths<LauncherVersionInfo>({
        {R"({"version":"2.1.0","release_notes":"","platforms":[]})", "invalid type: string \"2.1.0\", expected f64"},
        {R"({"version":null,"release_notes":"","platforms":[]})", "invalid type: null, expected f64"},
        {R"({"release_notes":""})", "missing field `version`"},
        {R"({"Version":1,"release_notes":"","platforms":[]})", "missing field `version`"},
        {R"({"version":99999999999999999999999,"release_notes":"","platforms":[]})", ok},
        {p + R"({"platform":"w","signature":null}]})", "invalid type: null, expected a string"},
        {p + R"({"platform":"w","file_size":1.5}]})", "invalid type: floating point `1.5`, expected i64"},
        {p + R"({"platform":"w","file_size":9223372036854775808}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {p + R"({"platform":"w","file_size":-1}]})", ok},
        {p + R"({"platform":"w","x":1,"x":2}]})", ok},
        {p + "[]]}", "invalid length 0, expected struct PlatformDownload with 5 elements"},
    });
    EXPECT_EQ(text_error<LauncherVersionInfo>(R"({"version":1,"release_notes":"","platforms":[],"platforms":[]})"),
              "duplicate field `platforms`");

    // The platforms array mixes an object with only platform and a one-element array form. Missing
    // members default to "" and 0.
    auto one = read_json<LauncherVersionInfo>(p + R"({"platform":"windows"},["linux"]]})");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->platforms[0], (PlatformDownload{"windows", "", "", "", 0}));
    // Every PlatformDownload member is written, including defaulted ones, so the output is always
    // the full object form.
    EXPECT_EQ(write_json(*one),
              R"({"version":1.0,"release_notes":"n","platforms":[{"platform":"windows","download_url":"","r2_hash":"",)"
              R"("signature":"","file_size":0},{"platform":"linux","download_url":"","r2_hash":"","signature":"","file_size":0}]})");

    // The version is written in the shortest form that reads back to the same double.
    struct V {
        // Version stored in LauncherVersionInfo.
        double value;
        // Exact text expected after "version": in the written JSON.
        std::string text;
    };
    // Integral values gain ".0" (2 becomes 2.0), and -0.0 keeps its sign. 1e15 is spelled out in
    // full while 1e16 switches to exponent form. Exponents have no plus sign or leading zeros
    // (1.5e-7, 1e300).
    for (const V& c : std::vector<V>{{2, "2.0"},
                                      {2.5, "2.5"},
                                      {0.1, "0.1"},
                                      {-0.0, "-0.0"},
                                      {1e16, "1e16"},
                                      {1e15, "1000000000000000.0"},
                                      {123456.789, "123456.789"},
                                      {1e300, "1e300"},
                                      {1.5e-7, "1.5e-7"},
                                      {0.0001, "0.0001"},
                                      {1.2345678901234568e21, "1.2345678901234568e21"}}) {
        LauncherVersionInfo v{c.value, "", {}};
        std::string written = write_json(v);
        EXPECT_EQ(written, R"({"version":)" + c.text + R"(,"release_notes":"","platforms":[]})");
        auto back = read_json<LauncherVersionInfo>(written);
        ASSERT_TRUE(back) << written;
        // Exact equality, not a tolerance, so every spelling in the table must parse back to the
        // identical double.
        EXPECT_EQ(back->version, c.value) << written;
    }
}

TEST(ServiceRecords, SyncManifest) {
    // A complete file entry in object form, reused inside the files arrays below.
    const std::string file = R"({"path":"mods/a.jar","hash":"ab","size":1,"url":"http://127.0.0.1/a"})";
    // files is required, while folders and root_sync_type may be omitted but not null. Errors
    // inside files name ApiManifestFile, and its array form needs all 4 elements. Unknown folder
    // keys, such as "note", are accepted.
    check_both_paths<ApiManifestResponse>({
        {R"({"files":[]})", ok},
        {R"({"files":[],"root_sync_type":null})", "invalid type: null, expected a string"},
        {R"({"files":[],"folders":null})", "invalid type: null, expected a sequence"},
        {R"({"folders":[]})", "missing field `files`"},
        {R"({"files":[)" + file + R"(,7]})", "invalid type: integer `7`, expected struct ApiManifestFile"},
        {R"({"files":[{"path":"p","size":1}]})", "missing field `hash`"},
        {R"({"files":[["p","h",1]]})", "invalid length 3, expected struct ApiManifestFile with 4 elements"},
        {R"({"files":[],"folders":[{"path":"config","sync_type":"full_sync","note":[1,2]}]})", ok},
        {R"({"files":[{"path":"p","hash":"h","size":"1","url":"u"}]})", "invalid type: string \"1\", expected i64"},
    });
    // Text path only: a repeated files key is rejected.
    EXPECT_EQ(text_error<ApiManifestResponse>(R"({"files":[],"files":[]})"), "duplicate field `files`");
    auto only_files = read_json<ApiManifestResponse>(R"({"files":[)" + file + "]}");
    ASSERT_TRUE(only_files);
    EXPECT_TRUE(only_files->folders.empty());
    // An omitted root_sync_type defaults to "missing_only".
    EXPECT_EQ(only_files->root_sync_type, "missing_only");
    EXPECT_EQ(only_files->files[0], (ApiManifestFile{"mods/a.jar", "ab", 1, "http://127.0.0.1/a"}));
    // Any string is kept verbatim, including case, so no set of allowed values is enforced here.
    for (const std::string kept : {"Full_Sync", "mirror"})
        EXPECT_EQ(read_json<ApiManifestResponse>(R"({"files":[],"root_sync_type":")" + kept + "\"}")->root_sync_type, kept);
    // The outer array's single element is the files list; its file is in object form. folders and
    // root_sync_type default as above.
    auto array_form = read_json<ApiManifestResponse>("[[" + file + "]]");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->files.size(), 1u);
    EXPECT_EQ(array_form->root_sync_type, "missing_only");
}
