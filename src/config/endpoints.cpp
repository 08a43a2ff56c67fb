#include "config/endpoints.hpp"

#include <cstdlib>

namespace ostrel::config {

std::string endpoint(const Endpoint& e) {
    if (const char* v = std::getenv(e.env); v != nullptr && *v != '\0') return v;
    return e.built_in;
}

}  // namespace ostrel::config
