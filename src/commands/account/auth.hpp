#pragma once
// Account sign-in: the Microsoft token grants, the Xbox Live / XSTS / game-services chain that
// turns a Microsoft token into a player, the check of a stored game token, and the commands
// built on them. Nothing is kept between calls, and no token, code or refresh token is logged.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "commands/dispatch/dispatcher.hpp"
#include "models/auth_records.hpp"

namespace ostrel::commands {

// The Microsoft access and refresh tokens a grant hands out.
struct MsTokens {
    std::string access_token;
    std::string refresh_token;
};

enum class MsGrant { AuthorizationCode, RefreshToken };

// Waits before the second and the third attempt of a grant.
std::vector<std::chrono::milliseconds> default_grant_pauses();

// One token grant against the Microsoft token endpoint: up to three attempts, `pauses[n - 2]`
// before attempt n; only a failed send or an answer that is not JSON is tried again.
std::expected<MsTokens, std::string> ms_token_grant(MsGrant grant, const std::string& secret,
                                                    const std::vector<std::chrono::milliseconds>& pauses =
                                                        default_grant_pauses());

// The Microsoft access token -> Xbox Live token -> XSTS token -> game token -> profile chain.
// The refresh token is only copied into the result.
std::expected<models::AuthResult, std::string> authenticate_minecraft(const std::string& ms_access_token,
                                                                      const std::string& ms_refresh_token);

// The authorization-code grant followed by the chain (ms_auth_exchange; the login window's
// ms_auth_start once it holds a code).
std::expected<models::AuthResult, std::string> exchange_auth_code(const std::string& code);

// The refresh-token grant followed by the chain (ms_auth_refresh).
std::expected<models::AuthResult, std::string> refresh_ms_auth(const std::string& refresh_token);

// Whether the game services still accept `access_token`, with its profile.
std::expected<models::TokenValidation, std::string> validate_token(const std::string& access_token);

}  // namespace ostrel::commands
