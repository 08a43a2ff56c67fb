#pragma once
// Which libraries of a version profile apply on a machine, and where a library given by its
// Maven coordinate lives. Installation and launch share both, so they see the same set.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/target.hpp"

namespace ostrel::commands {

// True when the library's "rules" let it be used on `target`: no rules (or rules that are not
// an array) allow it, an empty list forbids it, otherwise the last rule that applies decides.
bool library_allowed(const nlohmann::json& library, const TargetPlatform& target);

// The relative path below "libraries" (parts separated by "/") and the download URL of the
// coordinate "group:artifact:version[:classifier]" in `repository`. A coordinate of fewer than
// three parts gives the name itself as path and an empty URL.
std::pair<std::string, std::string> maven_artifact(std::string_view name, std::string_view repository);

}  // namespace ostrel::commands
