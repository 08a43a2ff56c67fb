/*
 * Signs a player in through a chain of HTTP exchanges and registers the commands that expose it. A
 * token grant, by authorization code or refresh token and tried up to three times, feeds XBL user
 * authentication, then XSTS authorisation, then MC login and a profile fetch. Each step's token
 * goes into the next request. Every request starts from sign_in_request. request_json turns each
 * answer into a JSON value or a JsonFailure, whose answered flag chooses between the "parse" and
 * "send" error prefixes. validate_token instead streams the profile request and reads the body
 * only when the status is 2xx.
 */
#include "commands/account/auth.hpp"

#include <algorithm>
#include <thread>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "commands/account/auth_head.hpp"
#include "commands/dispatch/groups.hpp"
#include "config/endpoints.hpp"
#include "models/json_value.hpp"
#include "platform/encoding.hpp"
#include "platform/http.hpp"

namespace ostrel::commands {

namespace {

using nlohmann::json;
using models::json_member;
using models::json_text_member;

// ---- answers read as JSON ---------------------------------------------------------------------

// Why a request gave no JSON value: it was never answered (sending failed), or its body broke
// off or is not JSON. `text` is the HTTP client's own text.
struct JsonFailure {
    bool answered;
    std::string text;
};

// Sends the request and reads the whole answer body as one JSON value, whatever the status.
std::expected<json, JsonFailure> request_json(const http::Request& request) {
    auto response = http::fetch(request);
    if (!response) {
        // Only a Decode error counts as answered; every other client error is treated as a request
        // that was never answered.
        const bool answered = response.error().kind == http::ErrorKind::Decode;
        return std::unexpected(JsonFailure{answered, std::move(response.error().text)});
    }
    // The status is not checked, so an error status with a JSON body still yields a value. Callers
    // then look for token or error fields in it.
    auto value = models::parse_json(response->body);
    if (!value) return std::unexpected(JsonFailure{true, http::kBrokenBodyText});
    return std::move(*value);
}

std::string compact(const json& value) {
    std::string out;
    models::append_json_value(out, value);
    return out;
}

// Every sign-in request carries a secret (a code, a token, or the form that holds one): it has a
// sign-in step's time limit and follows no redirect away from its own origin.
http::Request sign_in_request() {
    http::Request request;
    request.kind = http::RequestKind::SignIn;
    request.redirects = http::RedirectRule::SameOrigin;
    return request;
}

http::Request post_json(std::string url, const json& body, bool accept_json) {
    http::Request request = sign_in_request();
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    // The MC login request passes false, so it sends no Accept header.
    if (accept_json) request.headers.emplace_back("Accept", "application/json");
    request.body = compact(body);
    return request;
}

http::Request get_profile(const std::string& access_token) {
    http::Request request = sign_in_request();
    request.url = config::endpoint(config::kMcProfileUrl);
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    return request;
}

// ---- Microsoft token grants -------------------------------------------------------------------

struct GrantTexts {
    const char* send;     // sending failed (tried again)
    const char* parse;    // the answer is not JSON (tried again)
    const char* answer;   // JSON without an access token (final)
    const char* missing;  // ... and without an "error_description" text
};

// These are the error prefixes and texts of ms_token_grant, one set for each kind of grant.
constexpr GrantTexts kCodeGrantTexts{"MS token exchange failed: ", "Failed to parse MS tokens: ", "MS token error: ",
                                     "Missing MS access_token"};
constexpr GrantTexts kRefreshGrantTexts{"MS token refresh failed: ", "Failed to parse MS refresh response: ",
                                        "MS refresh error: ", "Missing access_token"};

// This is the number of attempts for each grant. Only send and parse failures lead to another
// attempt.
constexpr int kGrantAttempts = 3;

// ---- XSTS refusals ----------------------------------------------------------------------------

constexpr std::uint64_t kFirstXErr = 2148916233u;
// The table is indexed by the XErr code minus kFirstXErr. For example, kFirstXErr + 5 gives the
// parental-consent text, and kFirstXErr + 6 lies past the table and gets the generic text.
constexpr const char* kXErrMessages[] = {
    "This Microsoft account does not have an Xbox account",
    "Xbox authentication error",
    "Xbox Live is not available in your country/region",
    "Xbox authentication error",
    "Xbox authentication error",
    "This account is a child and needs parental consent",
};

std::string xerr_text(const json& xerr) {
    // An XErr that is not an unsigned number reads as code 0, so its text is the generic message
    // followed by "(code: 0)".
    const std::uint64_t code = xerr.is_number_unsigned() ? xerr.get<std::uint64_t>() : 0;
    const std::uint64_t row = code - kFirstXErr;  // wraps for codes below the first one
    const char* message = row < std::size(kXErrMessages) ? kXErrMessages[row] : "Xbox authentication error";
    return std::string(message) + " (code: " + std::to_string(code) + ")";
}

}  // namespace

std::vector<std::chrono::milliseconds> default_grant_pauses() {
    return {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
}

std::expected<MsTokens, std::string> ms_token_grant(MsGrant grant, const std::string& secret,
                                                    const std::vector<std::chrono::milliseconds>& pauses) {
    const bool code_grant = grant == MsGrant::AuthorizationCode;
    const GrantTexts& texts = code_grant ? kCodeGrantTexts : kRefreshGrantTexts;

    http::Request request = sign_in_request();
    request.method = "POST";
    request.url = config::ms_token_url();
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Only the secret's field name and the grant_type differ between the two grants.
    request.body = platform::form_urlencode({
        {"client_id", config::kMsClientId},
        {code_grant ? "code" : "refresh_token", secret},
        {"grant_type", code_grant ? "authorization_code" : "refresh_token"},
        {"redirect_uri", config::ms_redirect_uri()},
        {"scope", config::kMsScope},
    });

    std::string last_error;
    for (int attempt = 1; attempt <= kGrantAttempts; ++attempt) {
        // Attempt 2 waits pauses[0] and attempt 3 waits pauses[1]; a single pause is reused, and
        // no pauses means no wait. With the defaults this is 500 ms, then 1000 ms.
        if (attempt > 1 && !pauses.empty())
            std::this_thread::sleep_for(pauses[std::min<std::size_t>(attempt - 2, pauses.size() - 1)]);
        auto answer = request_json(request);
        if (!answer) {
            // Each failure overwrites the text of the one before, so only the last attempt's error
            // is returned.
            last_error = (answer.error().answered ? texts.parse : texts.send) + answer.error().text;
            continue;
        }
        const std::string* access = json_text_member(*answer, "access_token");
        // A JSON answer without an access token ends the loop at once, without retrying. The error
        // is the answer prefix plus error_description, or plus the missing text when there is
        // none.
        if (access == nullptr) {
            const std::string* description = json_text_member(*answer, "error_description");
            return std::unexpected(texts.answer + (description != nullptr ? *description : std::string(texts.missing)));
        }
        const std::string* refresh = json_text_member(*answer, "refresh_token");
        MsTokens tokens;
        tokens.access_token = *access;
        if (refresh != nullptr) tokens.refresh_token = *refresh;
        else if (!code_grant) tokens.refresh_token = secret;  // the old refresh token stays in use
        return tokens;
    }
    // This point is reached only after three send or parse failures.
    return std::unexpected(std::move(last_error));
}

std::expected<models::AuthResult, std::string> authenticate_minecraft(const std::string& ms_access_token,
                                                                      const std::string& ms_refresh_token) {
    // Xbox Live user authentication.
    json xbl_body = json::object();
    xbl_body["Properties"] = json::object();
    xbl_body["Properties"]["AuthMethod"] = "RPS";
    xbl_body["Properties"]["RpsTicket"] = "d=" + ms_access_token;
    xbl_body["Properties"]["SiteName"] = config::kXblSiteName;
    xbl_body["RelyingParty"] = config::kXblRelyingParty;
    xbl_body["TokenType"] = "JWT";
    auto xbl = request_json(post_json(config::endpoint(config::kXblUserAuthUrl), xbl_body, true));
    if (!xbl) {
        return std::unexpected((xbl.error().answered ? "Failed to parse XBL response: " : "XBL auth failed: ") +
                               xbl.error().text);
    }
    const std::string* xbl_token = json_text_member(*xbl, "Token");
    if (xbl_token == nullptr) return std::unexpected(std::string("Missing XBL token"));
    const std::string* user_hash = nullptr;
    // The user hash is the "uhs" of the first "xui" claim. The login identity needs it together
    // with the XSTS token.
    if (const json* claims = json_member(*xbl, "DisplayClaims")) {
        const json* xui = json_member(*claims, "xui");
        if (xui != nullptr && xui->is_array() && !xui->empty()) user_hash = json_text_member(xui->front(), "uhs");
    }
    if (user_hash == nullptr) return std::unexpected(std::string("Missing XBL user hash"));

    // XSTS authorisation.
    json xsts_body = json::object();
    xsts_body["Properties"] = json::object();
    xsts_body["Properties"]["SandboxId"] = "RETAIL";
    xsts_body["Properties"]["UserTokens"] = json::array({*xbl_token});
    xsts_body["RelyingParty"] = config::kMcRelyingParty;
    xsts_body["TokenType"] = "JWT";
    auto xsts = request_json(post_json(config::endpoint(config::kXstsAuthorizeUrl), xsts_body, true));
    if (!xsts) {
        return std::unexpected((xsts.error().answered ? "Failed to parse XSTS response: " : "XSTS auth failed: ") +
                               xsts.error().text);
    }
    // An XErr member refuses the sign-in whatever else the answer holds; it is checked before the
    // token.
    if (const json* xerr = json_member(*xsts, "XErr")) return std::unexpected(xerr_text(*xerr));
    const std::string* xsts_token = json_text_member(*xsts, "Token");
    if (xsts_token == nullptr) return std::unexpected(std::string("Missing XSTS token"));

    // Game-services login with the Xbox identity.
    json login_body = json::object();
    // For example, uhs "abc" and XSTS token "T" give "XBL3.0 x=abc;T".
    login_body["identityToken"] = "XBL3.0 x=" + *user_hash + ";" + *xsts_token;
    auto login = request_json(post_json(config::endpoint(config::kMcLoginUrl), login_body, false));
    if (!login) {
        return std::unexpected((login.error().answered ? "Failed to parse MC auth response: " : "MC auth failed: ") +
                               login.error().text);
    }
    const std::string* mc_token = json_text_member(*login, "access_token");
    if (mc_token == nullptr) return std::unexpected(std::string("Missing MC access token"));

    // The player's profile; an answer without one is no failure.
    auto profile = request_json(get_profile(*mc_token));
    if (!profile) {
        // An unreadable profile body is reported with the client's text alone, without the prefix
        // that a send failure gets.
        if (profile.error().answered) return std::unexpected(std::move(profile.error().text));
        return std::unexpected("Failed to get MC profile: " + profile.error().text);
    }
    models::AuthResult result;
    // A JSON answer without id or name leaves these fields empty and has_profile false, and still
    // counts as a success.
    if (const std::string* id = json_text_member(*profile, "id")) result.uuid = *id;
    if (const std::string* name = json_text_member(*profile, "name")) result.username = *name;
    result.access_token = *mc_token;
    // The refresh token from the grant is passed through unchanged, so the caller can keep it for
    // the next refresh.
    result.refresh_token = ms_refresh_token;
    result.has_profile = !result.uuid.empty();
    return result;
}

std::expected<models::AuthResult, std::string> exchange_auth_code(const std::string& code) {
    auto tokens = ms_token_grant(MsGrant::AuthorizationCode, code);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return authenticate_minecraft(tokens->access_token, tokens->refresh_token);
}

std::expected<models::AuthResult, std::string> refresh_ms_auth(const std::string& refresh_token) {
    // An empty token fails without any request being sent.
    if (refresh_token.empty()) return std::unexpected(std::string("No refresh token available"));
    auto tokens = ms_token_grant(MsGrant::RefreshToken, refresh_token);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return authenticate_minecraft(tokens->access_token, tokens->refresh_token);
}

std::expected<models::TokenValidation, std::string> validate_token(const std::string& access_token) {
    models::TokenValidation result;
    // An empty token returns the default-constructed result without making any request.
    if (access_token.empty()) return result;

    // The status decides before the body is read; only a 2xx body is taken in.
    long status = 0;
    bool stopped_at_head = false;
    std::string body;
    auto head = http::stream(
        get_profile(access_token),
        [&](const http::ResponseHead& h) -> std::expected<void, http::Error> {
            status = h.status;
            // A status outside 2xx stops the transfer with a Handler error. stopped_at_head is
            // what tells that stop apart from a real failure.
            if (status >= 200 && status <= 299) return {};
            stopped_at_head = true;
            return std::unexpected(http::make_error(http::ErrorKind::Handler, ""));
        },
        [&](std::string_view chunk) -> std::expected<void, http::Error> {
            // A body beyond kDefaultBodyCap aborts the transfer. Because that is not
            // stopped_at_head, it is returned as a failure.
            if (body.size() + chunk.size() > http::kDefaultBodyCap)
                return std::unexpected(http::make_error(http::ErrorKind::Decode, http::kBrokenBodyText));
            body.append(chunk);
            return {};
        });
    if (!head && !stopped_at_head) return std::unexpected(std::move(head.error().text));
    // Only 401 marks the token invalid. Any other status, for example 403 or 500, counts as valid,
    // and no profile is read.
    if (status == 401) return result;
    result.valid = true;
    if (stopped_at_head) return result;

    auto profile = models::parse_json(body);
    if (!profile) return std::unexpected(std::string(http::kBrokenBodyText));
    if (const std::string* id = json_text_member(*profile, "id")) result.uuid = *id;
    if (const std::string* name = json_text_member(*profile, "name")) result.username = *name;
    result.has_profile = !result.uuid.empty();
    return result;
}

namespace {

// Each argument struct's fields() maps one JSON argument name to its member, for example "code" to
// code.
struct CodeArgs {
    std::string code;
    static constexpr auto fields() { return std::tuple{arg<&CodeArgs::code>("code")}; }
};

struct RefreshArgs {
    std::string refresh_token;
    static constexpr auto fields() { return std::tuple{arg<&RefreshArgs::refresh_token>("refreshToken")}; }
};

struct AccessTokenArgs {
    std::string access_token;
    static constexpr auto fields() { return std::tuple{arg<&AccessTokenArgs::access_token>("accessToken")}; }
};

struct UuidArgs {
    std::string uuid;
    static constexpr auto fields() { return std::tuple{arg<&UuidArgs::uuid>("uuid")}; }
};

template <class T>
CommandResult answer(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    // A string result is written as a JSON string; any other type goes through write_json.
    if constexpr (std::is_same_v<T, std::string>) return JsonText{models::json_string(*result)};
    else return JsonText{models::write_json(*result)};
}

}  // namespace

// All four commands run in Mode::Task, and each one's expected result is turned into JSON text or
// an error by answer.
std::vector<Command> auth_commands() {
    return {
        command<CodeArgs>("ms_auth_exchange", Mode::Task,
                          [](const AppHandle&, const CodeArgs& a) { return answer(exchange_auth_code(a.code)); }),
        command<RefreshArgs>("ms_auth_refresh", Mode::Task,
                             [](const AppHandle&, const RefreshArgs& a) { return answer(refresh_ms_auth(a.refresh_token)); }),
        command<AccessTokenArgs>("validate_token", Mode::Task,
                                 [](const AppHandle&, const AccessTokenArgs& a) { return answer(validate_token(a.access_token)); }),
        command<UuidArgs>("fetch_player_head", Mode::Task,
                          [](const AppHandle&, const UuidArgs& a) { return answer(fetch_player_head(a.uuid)); }),
    };
}

}  // namespace ostrel::commands
