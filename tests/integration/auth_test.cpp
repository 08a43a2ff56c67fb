// Account sign-in against local stand-ins of the Microsoft token endpoint, Xbox Live, XSTS and
// the game services, answering with the real services' documents: the requests on the wire,
// every failure text, the grants' retries, and the token check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/account/auth.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

using namespace ostrel::test;
using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::commands::authenticate_minecraft;
using ostrel::commands::MsGrant;
using ostrel::commands::ms_token_grant;
using ostrel::commands::validate_token;

namespace {

// A real answer document of the sign-in services.
std::string real(const std::string& name) { return real_fixture("auth/" + name); }

// The game token of the real sign-in answer.
std::string mc_token() { return json::parse(real("login_with_xbox.response.jsonc"))["access_token"]; }

// Sets environment variables for one test and unsets every name it set when it is destroyed, so
// the service addresses of one test do not reach the next. It unsets rather than restores, so a
// value a name held before the test is gone afterwards. Setting the same name twice records it
// twice, and the second unsetenv of an already removed name does nothing more.
class ScopedEnv {
public:
    // The third argument 1 overwrites any value already present; the name is remembered even when
    // it was set before, so the destructor clears it in either case.
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }
    ~ScopedEnv() {
        // Runs in member destruction order, before or after other fixture members as their
        // declaration order decides; see the fixture's members below.
        for (const auto& n : names_) ::unsetenv(n.c_str());
    }

private:
    // Every name passed to set, in call order, duplicates included.
    std::vector<std::string> names_;
};

// An address that refuses every connection while the test process runs.
std::string dead_url(const std::string& path) {
    // A function-local static, built on the first call and kept until the process ends, so every
    // dead_url call shares the same refused address; this is what "while the test process runs"
    // rests on.
    static RefusedPort refused;
    return refused.url(path);
}

// A complete 200 answer written out by hand for RawSocketServer, which sends the bytes it is
// given. Content-Length is the body's byte count, e.g. a body of "<" gives "Content-Length: 1",
// and "Connection: close" makes each connection carry one answer only.
std::string raw_json_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The non-JSON page used wherever a service must answer with something a JSON reader cannot
// decode.
const std::string kHtml = "<html><body>Service Unavailable</body></html>";

// The five services on one local server, answering the real documents.
class SignIn : public ::testing::Test {
protected:
    // Real answers are registered first and the five address variables set after. The OAuth
    // variable gets the bare base URL, because the token path "/oauth20_token.srf" is added by the
    // code under test, as the recorded paths show; the other four get the full URL of their path.
    SignIn() {
        serve_real_answers();
        env.set("OSTREL_MS_OAUTH_URL", server.base_url());
        env.set("OSTREL_XBL_USER_AUTH_URL", server.url("/user/authenticate"));
        env.set("OSTREL_XSTS_AUTHORIZE_URL", server.url("/xsts/authorize"));
        env.set("OSTREL_MC_LOGIN_URL", server.url("/authentication/login_with_xbox"));
        env.set("OSTREL_MC_PROFILE_URL", server.url("/minecraft/profile"));
    }

    // Registering a path again replaces its earlier answer; tests that swap one route call this
    // afterwards to put every route back to the working document.
    void serve_real_answers() {
        server.on("/oauth20_token.srf", Reply::json(real("msa-oauth-token.response.json")));
        server.on("/user/authenticate", Reply::json(real("xbl-user-authenticate.response.json")));
        server.on("/xsts/authorize", Reply::json(real("xsts-authorize.response.json")));
        server.on("/authentication/login_with_xbox", Reply::json(real("login_with_xbox.response.jsonc")));
        server.on("/minecraft/profile", Reply::json(real("minecraft-profile.response.json")));
    }

    std::string redirect_uri_form() const {
        return "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) + "%2Foauth20_desktop.srf";
    }

    // Declared before env, so env is destroyed first: the variables are unset while the server
    // still exists.
    FakeHttpServer server;
    ScopedEnv env;
};

}  // namespace

// ---- the whole road -------------------------------------------------------------------------

TEST_F(SignIn, CodeExchangeRunsTheChainWithTheExactRequests) {
    // The code holds "/", "+", a space and "~" so the request body below can show each one's form
    // encoding: %2F, %2B, "+" and %7E.
    auto outcome = call_command("ms_auth_exchange", {{"code", "M.C507_BAY.2/code+with odd~chars"}});
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // Field order is fixed. uuid and username come from the profile document, access_token is the
    // game token of the login answer, and refresh_token comes from the Microsoft token answer.
    EXPECT_EQ(outcome.result->text, R"({"uuid":"cced95f30a844377b8c18e60cf1b3fea","username":"Color_yr","access_token":")" +
                                        mc_token() + R"(","refresh_token":"M.R3_BAY.REFRESH_TOKEN_HERE","has_profile":true})");

    auto requests = server.requests();
    // One request per service, in chain order; the indexes 0 to 4 below depend on that order.
    ASSERT_EQ(requests.size(), 5u);
    const auto& token = requests[0];
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.path, "/oauth20_token.srf");
    // The form keys arrive in this order: client_id, code, grant_type, redirect_uri, scope. The
    // scope's space is encoded as "+".
    EXPECT_EQ(token.body, "client_id=00000000402b5328&code=M.C507_BAY.2%2Fcode%2Bwith+odd%7Echars"
                          "&grant_type=authorization_code&redirect_uri=" +
                              redirect_uri_form() + "&scope=XboxLive.signin+offline_access");
    EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");
    // The token request carries no Authorization header at all; header returns an empty value when
    // the name is absent.
    EXPECT_FALSE(token.header("Authorization"));

    const auto& xbl = requests[1];
    EXPECT_EQ(xbl.method, "POST");
    EXPECT_EQ(xbl.path, "/user/authenticate");
    // RpsTicket is "d=" followed by the access token of the Microsoft answer.
    EXPECT_EQ(xbl.body, R"({"Properties":{"AuthMethod":"RPS","RpsTicket":"d=ACCESS_TOKEN_HERE",)"
                        R"("SiteName":"user.auth.xboxlive.com"},"RelyingParty":"http://auth.xboxlive.com","TokenType":"JWT"})");
    EXPECT_EQ(xbl.header("Content-Type"), "application/json");
    EXPECT_EQ(xbl.header("Accept"), "application/json");
    // Accept must appear exactly once, not merely have the right value.
    EXPECT_EQ(xbl.header_count("Accept"), 1u);

    const auto& xsts = requests[2];
    EXPECT_EQ(xsts.path, "/xsts/authorize");
    // UserTokens holds the Token of the XBL answer, and the relying party here differs from the
    // XBL request's.
    EXPECT_EQ(xsts.body, R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["TOKEN_HERE"]},)"
                         R"("RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");
    EXPECT_EQ(xsts.header("Content-Type"), "application/json");
    EXPECT_EQ(xsts.header("Accept"), "application/json");

    const auto& login = requests[3];
    EXPECT_EQ(login.path, "/authentication/login_with_xbox");
    // identityToken joins the XBL user hash and the XSTS token as "XBL3.0 x=<hash>;<token>".
    EXPECT_EQ(login.body, R"({"identityToken":"XBL3.0 x=USER_HASH_HERE;SAVE_THIS_TOKEN"})");
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    // The login request is expected not to send the JSON Accept value the two Xbox steps send.
    EXPECT_NE(login.header("Accept"), "application/json");

    const auto& profile = requests[4];
    EXPECT_EQ(profile.method, "GET");
    EXPECT_EQ(profile.path, "/minecraft/profile");
    // The profile is read with GET and the game token from the login answer as a bearer token,
    // with no body.
    EXPECT_EQ(profile.header("Authorization"), "Bearer " + mc_token());
    EXPECT_TRUE(profile.body.empty());
}

// Three calls: a real answer with a refresh token, then an answer without one for a refresh, then
// the same answer for a code exchange.
TEST_F(SignIn, RefreshSendsTheRefreshFormAndKeepsTheOldTokenWhenNoNewOneComes) {
    auto outcome = call_command("ms_auth_refresh", {{"refreshToken", "M.R3_BAY.old"}});
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // The refresh token of the real answer replaces the one that was sent.
    EXPECT_EQ(json::parse(outcome.result->text)["refresh_token"], "M.R3_BAY.REFRESH_TOKEN_HERE");
    EXPECT_EQ(server.requests().front().body, "client_id=00000000402b5328&refresh_token=M.R3_BAY.old"
                                              "&grant_type=refresh_token&redirect_uri=" +
                                                  redirect_uri_form() + "&scope=XboxLive.signin+offline_access");

    // This answer has no refresh_token, so the refresh keeps the token it sent, "M.R3_BAY.old".
    server.on("/oauth20_token.srf", Reply::json(R"({"access_token":"fresh"})"));
    outcome = call_command("ms_auth_refresh", {{"refreshToken", "M.R3_BAY.old"}});
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(json::parse(outcome.result->text)["refresh_token"], "M.R3_BAY.old");

    outcome = call_command("ms_auth_exchange", {{"code", "c"}});
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // A code exchange has no earlier refresh token to keep, so the same answer leaves it empty.
    EXPECT_EQ(json::parse(outcome.result->text)["refresh_token"], "");
}

TEST_F(SignIn, EmptyRefreshTokenSendsNothingButBlanksAreSent) {
    // Only an empty string is refused, and before any request is made.
    auto outcome = call_command("ms_auth_refresh", {{"refreshToken", ""}});
    EXPECT_EQ(outcome.answer(), "err No refresh token available");
    EXPECT_EQ(server.total_requests(), 0u);

    // Two blanks are not empty: they are sent, form-encoded as "++".
    outcome = call_command("ms_auth_refresh", {{"refreshToken", "  "}});
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_NE(server.requests().front().body.find("&refresh_token=++&"), std::string::npos);
}

TEST_F(SignIn, EmptyCodeAndEmptyAccessTokenGoOnUnchanged) {
    // An empty code is sent as "code=" and an empty access token still reaches the XBL step,
    // giving the ticket "d=".
    server.on("/oauth20_token.srf", Reply::json(R"({"access_token":"","refresh_token":"r"})"));
    auto outcome = call_command("ms_auth_exchange", {{"code", ""}});
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    auto requests = server.requests();
    EXPECT_NE(requests[0].body.find("&code=&"), std::string::npos);
    EXPECT_NE(requests[1].body.find(R"("RpsTicket":"d=")"), std::string::npos);
}

TEST_F(SignIn, ArgumentsAreCheckedBeforeAnythingIsSent) {
    // A missing key and a wrong type are reported with these exact texts and stop the command
    // before the network is used.
    EXPECT_EQ(call_command("ms_auth_exchange", json::object()).answer(),
              "err invalid args `code` for command `ms_auth_exchange`: command ms_auth_exchange missing required key code");
    EXPECT_EQ(call_command("ms_auth_refresh", {{"refreshToken", 5}}).answer(),
              "err invalid args `refreshToken` for command `ms_auth_refresh`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(server.total_requests(), 0u);
}

// ---- the token grants -------------------------------------------------------------------------

TEST_F(SignIn, GrantAnswersWithoutAccessTokenEndAtOnceWithTheirTexts) {
    // The real "authorization pending" document, whose error_description is the expected text of
    // the first case.
    const std::string pending = real("msa-token.authorization_pending.response.json");
    const std::string description = json::parse(pending)["error_description"];
    struct Case {
        int status;
        std::string body;
        std::string code_text, refresh_text;
    };
    // Status never decides here: 200, 400 and 500 fail alike. Without a string access_token, a
    // string error_description becomes the text; otherwise each grant has its own "missing" text.
    // A number as error_description, an array body and a bare JSON string all give the "missing"
    // texts.
    const std::vector<Case> cases = {
        {400, pending, "MS token error: " + description, "MS refresh error: " + description},
        {200, R"({"access_token":7,"error_description":"bad code"})", "MS token error: bad code", "MS refresh error: bad code"},
        {400, R"({"error":"invalid_grant"})", "MS token error: Missing MS access_token", "MS refresh error: Missing access_token"},
        {200, R"({"access_token":null,"error_description":5})", "MS token error: Missing MS access_token",
         "MS refresh error: Missing access_token"},
        {200, R"([{"access_token":"a"}])", "MS token error: Missing MS access_token", "MS refresh error: Missing access_token"},
        {500, R"("access_token")", "MS token error: Missing MS access_token", "MS refresh error: Missing access_token"},
    };
    for (const auto& c : cases) {
        server.on("/oauth20_token.srf", Reply::json(c.body, c.status));
        // The log is cleared per case so the count below covers only this case's two grants.
        server.clear_log();
        EXPECT_EQ(ms_token_grant(MsGrant::AuthorizationCode, "code").error(), c.code_text) << c.body;
        EXPECT_EQ(ms_token_grant(MsGrant::RefreshToken, "refresh").error(), c.refresh_text) << c.body;
        // A JSON answer without a token is final: each grant makes exactly one request, with no
        // retry.
        EXPECT_EQ(server.total_requests(), 2u) << "one request per grant: " << c.body;
    }
}

TEST_F(SignIn, GrantsTryThreeTimesWhenNothingAnswersAndReportTheThirdFailure) {
    // An empty path yields the bare refused address, used as the OAuth base.
    const std::string url = dead_url("");
    env.set("OSTREL_MS_OAUTH_URL", url);
    const auto started = std::chrono::steady_clock::now();
    // Two pauses give three attempts, so at least 40 + 80 = 120 ms must pass before the error
    // returns.
    auto code = ms_token_grant(MsGrant::AuthorizationCode, "c", {40ms, 80ms});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 120ms);
    // Only the third attempt's send error is reported, naming the full token URL.
    EXPECT_EQ(code.error(), "MS token exchange failed: error sending request for url (" + url + "/oauth20_token.srf)");
    // Even a single pause still gives three attempts (the next test's request counts show 3 per
    // grant), and a refresh has its own prefix.
    EXPECT_EQ(ms_token_grant(MsGrant::RefreshToken, "r", {1ms}).error(),
              "MS token refresh failed: error sending request for url (" + url + "/oauth20_token.srf)");
    // Without a pause list the grants wait 500 ms, then 1000 ms.
    EXPECT_EQ(ostrel::commands::default_grant_pauses(), (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
}

TEST_F(SignIn, AnswersThatAreNoJsonAreTriedAgainAfterTheirPauses) {
    // The handler runs on the server's side while the grant waits, so the timestamps are guarded
    // by a lock.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> seen;
    server.on("/oauth20_token.srf", [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        seen.push_back(std::chrono::steady_clock::now());
        return Reply::text(kHtml, 503);
    });
    // A body that is no JSON is retried, unlike a JSON answer without a token, and the third
    // attempt's decoding error is what is reported.
    EXPECT_EQ(ms_token_grant(MsGrant::AuthorizationCode, "c", {40ms, 80ms}).error(),
              "Failed to parse MS tokens: error decoding response body");
    ASSERT_EQ(seen.size(), 3u);
    // Each gap between attempts is at least its pause: 40 ms, then 80 ms.
    EXPECT_GE(seen[1] - seen[0], 40ms);
    EXPECT_GE(seen[2] - seen[1], 80ms);

    // A 204 with no body also fails to decode and is tried three times, taking the count from 3 to
    // 6.
    server.on("/oauth20_token.srf", Reply::status_only(204));
    EXPECT_EQ(ms_token_grant(MsGrant::RefreshToken, "r", {1ms}).error(),
              "Failed to parse MS refresh response: error decoding response body");
    EXPECT_EQ(server.request_count("/oauth20_token.srf"), 6u);

    // A body shorter than its announced 500 bytes counts as undecodable as well: three more
    // attempts, 9 in all.
    server.on("/oauth20_token.srf", Reply::truncated(R"({"access_token":"a")", 500));
    EXPECT_EQ(ms_token_grant(MsGrant::AuthorizationCode, "c", {1ms}).error(),
              "Failed to parse MS tokens: error decoding response body");
    EXPECT_EQ(server.request_count("/oauth20_token.srf"), 9u);
}

// RawSocketServer serves its list of raw answers one per connection; an empty entry closes the
// connection without answering, which the client sees as a send error.
TEST_F(SignIn, TheLastAttemptDecidesAfterEarlierFailures) {
    {  // no answer, then the tokens: the first failure is never seen
        // The first attempt gets nothing, the second gets tokens: success after two connections,
        // and the earlier failure leaves no trace.
        RawSocketServer raw(std::vector<std::string>{"", raw_json_reply(R"({"access_token":"a","refresh_token":"b"})")});
        env.set("OSTREL_MS_OAUTH_URL", raw.url(""));
        auto tokens = ms_token_grant(MsGrant::AuthorizationCode, "c", {1ms});
        ASSERT_TRUE(tokens) << tokens.error();
        EXPECT_EQ(tokens->access_token, "a");
        EXPECT_EQ(tokens->refresh_token, "b");
        EXPECT_EQ(raw.connections(), 2u);
    }
    {  // no answer, then two pages that are no JSON: the third attempt's text
        const std::string html = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: " + std::to_string(kHtml.size()) +
                                 "\r\nConnection: close\r\n\r\n" + kHtml;
        // Two entries but three connections: the third attempt gets the HTML page again, and its
        // decoding error is reported.
        RawSocketServer raw(std::vector<std::string>{"", html});
        env.set("OSTREL_MS_OAUTH_URL", raw.url(""));
        EXPECT_EQ(ms_token_grant(MsGrant::RefreshToken, "r", {1ms}).error(),
                  "Failed to parse MS refresh response: error decoding response body");
        EXPECT_EQ(raw.connections(), 3u);
    }
    {  // no JSON, then no answer at all: the send text wins
        // Decoding fails first and sending fails after it; the report carries the send text
        // because the last attempt decides.
        RawSocketServer raw(std::vector<std::string>{raw_json_reply("<"), ""});
        env.set("OSTREL_MS_OAUTH_URL", raw.url(""));
        auto error = ms_token_grant(MsGrant::AuthorizationCode, "c", {1ms}).error();
        EXPECT_TRUE(error.starts_with("MS token exchange failed: ")) << error;
    }
}

// ---- the game-services chain --------------------------------------------------------------

TEST_F(SignIn, XstsRefusalsNameTheirReasonAndCode) {
    // Three codes have their own texts and the others, close neighbours included, share the
    // generic one with the code. The largest unsigned 64-bit value is printed whole; a string, a
    // negative number, a decimal or null prints code 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2148916233", "This Microsoft account does not have an Xbox account (code: 2148916233)"},
        {"2148916234", "Xbox authentication error (code: 2148916234)"},
        {"2148916235", "Xbox Live is not available in your country/region (code: 2148916235)"},
        {"2148916236", "Xbox authentication error (code: 2148916236)"},
        {"2148916237", "Xbox authentication error (code: 2148916237)"},
        {"2148916238", "This account is a child and needs parental consent (code: 2148916238)"},
        {"2148916239", "Xbox authentication error (code: 2148916239)"},
        {"2148916232", "Xbox authentication error (code: 2148916232)"},
        {"5", "Xbox authentication error (code: 5)"},
        {"0", "Xbox authentication error (code: 0)"},
        {"18446744073709551615", "Xbox authentication error (code: 18446744073709551615)"},
        {"\"2148916233\"", "Xbox authentication error (code: 0)"},
        {"-2148916233", "Xbox authentication error (code: 0)"},
        {"2148916233.0", "Xbox authentication error (code: 0)"},
        {"null", "Xbox authentication error (code: 0)"},
    };
    for (const auto& [xerr, text] : cases) {
        // A 401 with a Token present still fails: XErr decides the text.
        server.on("/xsts/authorize", Reply::json(R"({"Token":"t","XErr":)" + xerr + "}", 401));
        EXPECT_EQ(authenticate_minecraft("ms", "r").error(), text) << xerr;
    }
    // The real refusal document leads to the parental-consent text.
    server.on("/xsts/authorize", Reply::json(real("xsts-authorize.401.response.jsonc"), 401));
    EXPECT_EQ(authenticate_minecraft("ms", "r").error(),
              "This account is a child and needs parental consent (code: 2148916238)");
    // A refusal ends the chain at XSTS: no login request is made for any case.
    EXPECT_EQ(server.request_count("/authentication/login_with_xbox"), 0u);
}

TEST_F(SignIn, EachStepsFailuresHaveTheirTexts) {
    struct Case {
        std::string path;
        Reply reply;
        std::string text;
    };
    // A valid user-hash fragment, so the cases that include it fail on the token alone.
    const std::string hash = R"("DisplayClaims":{"xui":[{"uhs":"h"}]})";
    // The texts follow the order the checks run in: XBL without a token says "Missing XBL token"
    // even when a hash is there; with a token, any hash other than a string in the first xui entry
    // gives "Missing XBL user hash". Profile failures have no step prefix.
    const std::vector<Case> cases = {
        {"/user/authenticate", Reply::text(kHtml, 503), "Failed to parse XBL response: error decoding response body"},
        {"/user/authenticate", Reply::status_only(200), "Failed to parse XBL response: error decoding response body"},
        {"/user/authenticate", Reply::json("{" + hash + "}"), "Missing XBL token"},
        {"/user/authenticate", Reply::json("{}"), "Missing XBL token"},
        {"/user/authenticate", Reply::json(R"({"Token":5,)" + hash + "}"), "Missing XBL token"},
        {"/user/authenticate", Reply::json(R"({"Token":"t","DisplayClaims":{"xui":[]}})"), "Missing XBL user hash"},
        {"/user/authenticate", Reply::json(R"({"Token":"t","DisplayClaims":{"xui":{"uhs":"h"}}})"), "Missing XBL user hash"},
        {"/user/authenticate", Reply::json(R"({"Token":"t","DisplayClaims":{"xui":[{"uhs":1},{"uhs":"h"}]}})"),
         "Missing XBL user hash"},
        {"/user/authenticate", Reply::json(R"({"Token":"t"})"), "Missing XBL user hash"},
        {"/xsts/authorize", Reply::text(kHtml, 500), "Failed to parse XSTS response: error decoding response body"},
        {"/xsts/authorize", Reply::json(R"({"DisplayClaims":{}})"), "Missing XSTS token"},
        {"/authentication/login_with_xbox", Reply::text(kHtml, 429), "Failed to parse MC auth response: error decoding response body"},
        {"/authentication/login_with_xbox", Reply::json(R"({"access_token":["x"]})"), "Missing MC access token"},
        {"/minecraft/profile", Reply::text(kHtml, 500), "error decoding response body"},
        // bodies that break off count as unreadable, not as unsent
        {"/user/authenticate", Reply::truncated(R"({"Token")", 1000), "Failed to parse XBL response: error decoding response body"},
        {"/xsts/authorize", Reply::truncated("{", 1000), "Failed to parse XSTS response: error decoding response body"},
        {"/authentication/login_with_xbox", Reply::truncated("{", 1000),
         "Failed to parse MC auth response: error decoding response body"},
        {"/minecraft/profile", Reply::truncated(R"({"id":"x")", 1000), "error decoding response body"},
    };
    // authenticate_minecraft starts at XBL, so a fault on any later path is reached only after the
    // earlier steps succeed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.reply.body);
        server.on(c.path, c.reply);
        EXPECT_EQ(authenticate_minecraft("ms", "r").error(), c.text);
        // Restoring all routes after each case makes the next case fail at its own step only.
        serve_real_answers();
    }
}

TEST_F(SignIn, AStepNobodyAnswersNamesTheStep) {
    const std::vector<std::tuple<std::string, std::string>> steps = {
        {"OSTREL_XBL_USER_AUTH_URL", "XBL auth failed: "},
        {"OSTREL_XSTS_AUTHORIZE_URL", "XSTS auth failed: "},
        {"OSTREL_MC_LOGIN_URL", "MC auth failed: "},
        {"OSTREL_MC_PROFILE_URL", "Failed to get MC profile: "},
    };
    for (const auto& [variable, words] : steps) {
        // The value before this step is kept so the next step's chain can reach the real answers
        // again; ScopedEnv still unsets it when the test ends.
        const char* before = std::getenv(variable.c_str());
        const std::string kept = before != nullptr ? before : "";
        const std::string url = dead_url("/step");
        env.set(variable, url);
        // Each unreachable step names itself, followed by the send error with the exact URL that
        // was set.
        EXPECT_EQ(authenticate_minecraft("ms", "r").error(), words + "error sending request for url (" + url + ")");
        env.set(variable, kept);
    }
}

// A redirect that would carry a secret to another origin (here another port, as another host
// would be) is refused at every sign-in step: the secret is sent only where it was meant to go.
// A redirect on the service's own origin is followed.
TEST_F(SignIn, SecretsFollowNoRedirectToAnotherOrigin) {
    // A second server on another port. Its answer would satisfy every step, so only the refusal
    // can make a step fail, and any request reaching it is counted.
    FakeHttpServer elsewhere;
    elsewhere.on_prefix("/", [](const RecordedRequest&) {
        return Reply::json(R"({"access_token":"x","Token":"x","DisplayClaims":{"xui":[{"uhs":"x"}]},"id":"x"})");
    });
    auto away = [&](const std::string& path, int status) { return Reply::redirect(elsewhere.url(path), status); };
    // The refusal text names the URL on the first server, the one that answered with the redirect.
    auto refused = [&](const std::string& path) { return "error following redirect for url (" + server.url(path) + ")"; };

    // With a 307 the form, refresh token included, would be posted again to the new address if the
    // redirect were followed.
    server.on("/oauth20_token.srf", away("/oauth20_token.srf", 307));
    EXPECT_EQ(ms_token_grant(MsGrant::RefreshToken, "the-refresh-token", {1ms}).error(),
              "MS token refresh failed: " + refused("/oauth20_token.srf"));
    EXPECT_EQ(ms_token_grant(MsGrant::AuthorizationCode, "the-code", {1ms}).error(),
              "MS token exchange failed: " + refused("/oauth20_token.srf"));
    serve_real_answers();

    // A different redirect status per step, so 302, 307 and 308 are all covered.
    const std::vector<std::tuple<std::string, int, std::string>> steps = {
        {"/user/authenticate", 308, "XBL auth failed: "},
        {"/xsts/authorize", 307, "XSTS auth failed: "},
        {"/authentication/login_with_xbox", 308, "MC auth failed: "},
        {"/minecraft/profile", 302, "Failed to get MC profile: "},
    };
    for (const auto& [path, status, words] : steps) {
        SCOPED_TRACE(path);
        server.on(path, away(path, status));
        // authenticate_minecraft is handed the Microsoft access token, which the XBL step sends
        // on; the later steps send tokens from the answers before them.
        EXPECT_EQ(authenticate_minecraft("the-ms-access-token", "r").error(), words + refused(path));
        serve_real_answers();
    }
    server.on("/minecraft/profile", away("/minecraft/profile", 307));
    // The token check refuses too and its text has no step prefix.
    EXPECT_EQ(validate_token("the-game-token").error(), refused("/minecraft/profile"));
    // Nothing reached the other server through any step above.
    EXPECT_EQ(elsewhere.total_requests(), 0u);

    // On the service's own origin the form is posted again where the redirect points.
    server.on("/oauth20_token.srf", Reply::redirect(server.url("/oauth20_token.v2.srf"), 307));
    // The redirect target on the same server answers with the real tokens.
    server.on("/oauth20_token.v2.srf", Reply::json(real("msa-oauth-token.response.json")));
    auto tokens = ms_token_grant(MsGrant::RefreshToken, "the-refresh-token", {1ms});
    ASSERT_TRUE(tokens) << tokens.error();
    // The re-posted body still holds the refresh token, so method and form survived the 307.
    EXPECT_THAT(server.last_request("/oauth20_token.v2.srf")->body, ::testing::HasSubstr("refresh_token=the-refresh-token"));
}

// However a redirect's head is spelt, where it leads is what the transfer library reads of it:
// a secret never reaches another origin at any sign-in step, and a redirect on the step's own
// origin is followed whatever its spelling.
TEST_F(SignIn, OddlySpeltRedirectHeadsLeadNowhereElse) {
    FakeHttpServer elsewhere;
    elsewhere.on_prefix("/", [](const RecordedRequest&) {
        return Reply::json(R"({"access_token":"x","Token":"x","DisplayClaims":{"xui":[{"uhs":"x"}]},"id":"x"})");
    });
    const std::string away = elsewhere.url("/steal");
    // A scheme-relative reference: it keeps the scheme but leads to the other server's host and
    // port.
    const std::string away_relative = "//127.0.0.1:" + std::to_string(elsewhere.port()) + "/steal";
    struct Spelling {
        std::string name;
        std::string head;   // up to the headers every answer ends with
        // When false, only the count on the other server is checked, not the error text.
        bool redirects;     // the transfer library reads it as a redirect at all
    };
    // Each spelling leads to the other server. The second puts a malformed "Location :" line
    // before a valid one, the fifth puts the valid one first; the folded header is not read as a
    // redirect at all.
    const std::vector<Spelling> spellings = {
        {"two blanks before the code", "HTTP/1.1  307 Temporary Redirect\r\nLocation: " + away + "\r\n", true},
        {"a blank before the colon first",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation : /same\r\nLocation: " + away + "\r\n", true},
        {"a folded header", "HTTP/1.1 307 Temporary Redirect\r\nLocation:\r\n " + away + "\r\n", false},
        {"mixed case", "HTTP/1.1 308 Permanent Redirect\r\nlOcAtIoN: " + away + "\r\n", true},
        {"a duplicate Location", "HTTP/1.1 302 Found\r\nLocation: " + away + "\r\nLocation: /same\r\n", true},
        {"a relative one", "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + away_relative + "\r\n", true},
        {"an absolute one", "HTTP/1.0 303 See Other\r\nLocation:" + away + "\r\n", true},
    };
    // Completes a head with Content-Length and "Connection: close"; the default empty body gives
    // "Content-Length: 0".
    auto answer = [](const std::string& head, const std::string& body = "") {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };

    // Each step: where its address is set, what it answers when it works, and the call with its
    // words before the HTTP text.
    struct Step {
        std::string variable;
        std::string path;  // the step's path on its own server
        std::string document;
        // Returns the error text, or nothing when the call worked.
        std::function<std::optional<std::string>()> call;  // the error, or nothing when it worked
    };
    auto error_of = [](auto result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    // Seven calls, two of them grants sharing the OAuth variable, four the chain from XBL on, and
    // one the token check.
    const std::vector<Step> steps = {
        {"OSTREL_MS_OAUTH_URL", "/oauth20_token.srf", real("msa-oauth-token.response.json"),
         [&] { return error_of(ms_token_grant(MsGrant::RefreshToken, "the-refresh-token", {1ms})); }},
        {"OSTREL_MS_OAUTH_URL", "/oauth20_token.srf", real("msa-oauth-token.response.json"),
         [&] { return error_of(ms_token_grant(MsGrant::AuthorizationCode, "the-code", {1ms})); }},
        {"OSTREL_XBL_USER_AUTH_URL", "/user/authenticate", real("xbl-user-authenticate.response.json"),
         [&] { return error_of(authenticate_minecraft("the-ms-access-token", "r")); }},
        {"OSTREL_XSTS_AUTHORIZE_URL", "/xsts/authorize", real("xsts-authorize.response.json"),
         [&] { return error_of(authenticate_minecraft("the-ms-access-token", "r")); }},
        {"OSTREL_MC_LOGIN_URL", "/authentication/login_with_xbox", real("login_with_xbox.response.jsonc"),
         [&] { return error_of(authenticate_minecraft("the-ms-access-token", "r")); }},
        {"OSTREL_MC_PROFILE_URL", "/minecraft/profile", real("minecraft-profile.response.json"),
         [&] { return error_of(authenticate_minecraft("the-ms-access-token", "r")); }},
        {"OSTREL_MC_PROFILE_URL", "/minecraft/profile", real("minecraft-profile.response.json"),
         [&] { return error_of(validate_token("the-game-token")); }},
    };
    auto point = [&](const Step& step, const RawSocketServer& raw) {
        // The OAuth variable takes the bare base, since the token path is added to it; every other
        // variable takes the full path, so the raw server sees the same paths as the fake one.
        env.set(step.variable, step.variable == "OSTREL_MS_OAUTH_URL" ? raw.url("") : raw.url(step.path));
    };
    auto restore = [&](const Step& step) {
        // Points the variable back at the fake server so the steps of the next call work again.
        env.set(step.variable, step.variable == "OSTREL_MS_OAUTH_URL" ? server.base_url() : server.url(step.path));
    };

    for (const auto& step : steps) {
        for (const auto& spelling : spellings) {
            SCOPED_TRACE(step.path + ", " + spelling.name);
            // A fresh raw server per spelling, holding that spelling's single answer.
            RawSocketServer raw(answer(spelling.head));
            point(step, raw);
            auto failed = step.call();
            if (spelling.redirects) {
                ASSERT_TRUE(failed);
                // The step's own prefix comes first, so only the end is compared: the refusal
                // naming the raw server's URL for the step.
                EXPECT_THAT(*failed, ::testing::EndsWith("error following redirect for url (" + raw.url(step.path) + ")"));
            }
            // Whether read as a redirect or not, no spelling lets a request reach the other
            // server.
            EXPECT_EQ(elsewhere.total_requests(), 0u);
            restore(step);
        }
        // On the step's own origin the request is made again where the redirect points.
        const std::vector<std::string> home_spellings = {
            "HTTP/1.1  307 Temporary Redirect\r\nLocation : /not-here\r\nlocation: /v2\r\n",
            "HTTP/1.1 308 Permanent Redirect\r\nLOCATION:   /v2  \r\n",
        };
        for (const auto& spelling : home_spellings) {
            SCOPED_TRACE(step.path + ", home: " + spelling);
            // The redirect first, then a 200 with the step's real document on the next connection.
            RawSocketServer home({answer(spelling),
                                  answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", step.document)});
            point(step, home);
            auto failed = step.call();
            // The message is streamed only when the check fails, which is when failed holds a
            // text.
            EXPECT_FALSE(failed) << *failed;
            auto heads = home.request_heads();
            ASSERT_EQ(heads.size(), 2u);
            // The first head's text up to its first space is the method, so the second request
            // must use the same method and target "/v2".
            EXPECT_THAT(heads[1], ::testing::StartsWith(heads[0].substr(0, heads[0].find(' ')) + " /v2 HTTP/1.1\r\n"));
            restore(step);
        }
    }
    EXPECT_EQ(elsewhere.total_requests(), 0u);
}

TEST_F(SignIn, ErrorStatusesWithJsonBodiesReadLikeSuccess) {
    // Error statuses whose bodies are JSON are read like success: XBL at 400, login at 500 and the
    // real 404 profile all let the chain finish.
    server.on("/user/authenticate", Reply::json(real("xbl-user-authenticate.response.json"), 400));
    server.on("/authentication/login_with_xbox", Reply::json(R"({"access_token":"mc"})", 500));
    server.on("/minecraft/profile", Reply::json(real("minecraft-profile.404.response.json"), 404));
    auto result = authenticate_minecraft("ms", "");
    ASSERT_TRUE(result) << result.error();
    // The 404 profile gives empty uuid and username with has_profile false, and the empty refresh
    // token passes through as it was given.
    EXPECT_EQ(ostrel::models::write_json(*result),
              R"({"uuid":"","username":"","access_token":"mc","refresh_token":"","has_profile":false})");

    // A name with an empty id still gives has_profile false; the name is kept.
    server.on("/minecraft/profile", Reply::json(R"({"id":"","name":"Steve"})"));
    result = authenticate_minecraft("ms", "keep");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(ostrel::models::write_json(*result),
              R"({"uuid":"","username":"Steve","access_token":"mc","refresh_token":"keep","has_profile":false})");
}

// Empty strings in every answer are passed on without complaint.
TEST_F(SignIn, EmptyTextsPassOnUnchanged) {
    server.on("/user/authenticate", Reply::json(R"({"Token":"","DisplayClaims":{"xui":[{"uhs":""}]}})"));
    server.on("/xsts/authorize", Reply::json(R"({"Token":""})"));
    server.on("/authentication/login_with_xbox", Reply::json(R"({"access_token":""})"));
    server.on("/minecraft/profile", Reply::json("{}"));
    auto result = authenticate_minecraft("", "");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(ostrel::models::write_json(*result),
              R"({"uuid":"","username":"","access_token":"","refresh_token":"","has_profile":false})");
    auto requests = server.requests();
    // Four requests: authenticate_minecraft starts at XBL, so no token request is made.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[0].body.find(R"("RpsTicket":"d=")"), std::string::npos);
    EXPECT_NE(requests[1].body.find(R"("UserTokens":[""])"), std::string::npos);
    // With an empty hash and an empty token the identity token is just "XBL3.0 x=;".
    EXPECT_EQ(requests[2].body, R"({"identityToken":"XBL3.0 x=;"})");
}

// ---- the token check ------------------------------------------------------------------------

TEST_F(SignIn, EmptyTokenIsInvalidWithoutARequest) {
    // An empty token is answered as invalid without a request, with empty profile fields.
    auto outcome = call_command("validate_token", {{"accessToken", ""}});
    EXPECT_EQ(outcome.answer(), R"(ok {"uuid":"","username":"","has_profile":false,"valid":false})");
    EXPECT_EQ(server.total_requests(), 0u);
}

TEST_F(SignIn, OnlyA401MakesATokenInvalid) {
    struct Case {
        Reply reply;
        std::string answer;
    };
    // The answer for a readable or unreadable reply with no usable id or name.
    const std::string empty_valid = R"({"uuid":"","username":"","has_profile":false,"valid":true})";
    // Bodies that announce more than they send: reading one would fail the call.
    const std::vector<Case> cases = {
        {Reply::truncated(R"({"id":"x","name":"y"})", 100000, 401), R"({"uuid":"","username":"","has_profile":false,"valid":false})"},
        {Reply::json(real("minecraft-profile.response.json")),
         R"({"uuid":"cced95f30a844377b8c18e60cf1b3fea","username":"Color_yr","has_profile":true,"valid":true})"},
        {Reply::json(R"({"name":"Alex"})"), R"({"uuid":"","username":"Alex","has_profile":false,"valid":true})"},
        {Reply::json(R"({"id":"","name":7})"), empty_valid},
        {Reply::json("[]"), empty_valid},
        {Reply::truncated(real("minecraft-profile.404.response.json"), 100000, 404), empty_valid},
        {Reply::truncated("{", 100000, 403), empty_valid},
        {Reply::truncated("{", 100000, 429), empty_valid},
        {Reply::truncated("{", 100000, 500), empty_valid},
        {Reply::text(kHtml, 503), empty_valid},
    };
    for (const auto& c : cases) {
        server.on("/minecraft/profile", c.reply);
        // Cleared per case so the counts below cover this case's single request.
        server.clear_log();
        // The token's leading blank and inner space are kept, giving two blanks after "Bearer".
        auto outcome = call_command("validate_token", {{"accessToken", " tok en"}});
        EXPECT_EQ(outcome.answer(), "ok " + c.answer) << c.reply.status << " " << c.reply.body;
        ASSERT_EQ(server.total_requests(), 1u);
        EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer  tok en");
        // Exactly one Authorization header per check.
        EXPECT_EQ(server.requests()[0].header_count("Authorization"), 1u);
    }
}

TEST_F(SignIn, TokenCheckFailsOnUnreadableSuccessAndWithoutNetwork) {
    // A success status with an undecodable body fails the check rather than counting as valid.
    server.on("/minecraft/profile", Reply::text(kHtml));
    EXPECT_EQ(validate_token("t").error(), "error decoding response body");
    server.on("/minecraft/profile", Reply::truncated(R"({"id":"x")", 1000));
    EXPECT_EQ(validate_token("t").error(), "error decoding response body");

    const std::string url = dead_url("/minecraft/profile");
    env.set("OSTREL_MC_PROFILE_URL", url);
    // Without the network the command answers "err" with the send text and no step prefix.
    EXPECT_EQ(call_command("validate_token", {{"accessToken", "t"}}).answer(),
              "err error sending request for url (" + url + ")");
}

// ---- through the headless harness -----------------------------------------------------------

TEST_F(SignIn, HarnessPrintsOnlyTheAnswerAndNoSecretOfTheWay) {
    // The same addresses as the fixture, handed to the harness process.
    const std::map<std::string, std::string> services = {
        {"OSTREL_MS_OAUTH_URL", server.base_url()},
        {"OSTREL_XBL_USER_AUTH_URL", server.url("/user/authenticate")},
        {"OSTREL_XSTS_AUTHORIZE_URL", server.url("/xsts/authorize")},
        {"OSTREL_MC_LOGIN_URL", server.url("/authentication/login_with_xbox")},
        {"OSTREL_MC_PROFILE_URL", server.url("/minecraft/profile")},
    };
    // The harness runs the command in its own process with these variables and prints one line.
    auto ok = run_invoke({"ms_auth_exchange", R"({"code":"SECRET-CODE"})"}, services);
    EXPECT_EQ(ok.exit_code, 0);
    ASSERT_EQ(ok.lines.size(), 1u) << ok.out;
    EXPECT_TRUE(ok.lines[0].starts_with(R"(ok {"uuid":"cced95f30a844377b8c18e60cf1b3fea")")) << ok.out;
    // Neither the code sent nor the tokens along the chain may appear anywhere in the output.
    EXPECT_EQ(ok.out.find("SECRET-CODE"), std::string::npos);
    EXPECT_EQ(ok.out.find("ACCESS_TOKEN_HERE"), std::string::npos);  // the Microsoft token stays inside
    EXPECT_EQ(ok.out.find("SAVE_THIS_TOKEN"), std::string::npos);

    // XErr as a plain number gives the first named refusal text.
    server.on("/xsts/authorize", Reply::json(R"({"XErr":2148916233})", 401));
    auto refused = run_invoke({"ms_auth_refresh", R"({"refreshToken":"SECRET-REFRESH"})"}, services);
    // A failed command exits with 1 and prints only its "err" line.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "err This Microsoft account does not have an Xbox account (code: 2148916233)\n");
}
