/*
 * Sends one GET with only the URL set and returns the client's response or error as it comes.
 */
#include "commands/content/content_service.hpp"

namespace ostrel::commands {

std::expected<http::Response, http::Error> get_content(const std::string& url) {
    http::Request request;
    request.url = url;
    return http::fetch(request);
}

}  // namespace ostrel::commands
