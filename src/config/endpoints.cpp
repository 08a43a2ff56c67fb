/*
 * Resolves service addresses, preferring a non-empty environment override to the built-in value,
 * and builds the sign-in host's redirect and token page addresses from its origin.
 */
#include "config/endpoints.hpp"

#include <cstdlib>

namespace ostrel::config {

std::string endpoint(const Endpoint& e) {
    if (const char* v = std::getenv(e.env); v != nullptr && *v != '\0') return v;
    return e.built_in;
}

namespace {

std::string ms_oauth_page(const char* path) {
    std::string origin = endpoint(kMsOauthUrl);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin + path;
}

}  // namespace

std::string ms_redirect_uri() { return ms_oauth_page("/oauth20_desktop.srf"); }
std::string ms_token_url() { return ms_oauth_page("/oauth20_token.srf"); }

}  // namespace ostrel::config
