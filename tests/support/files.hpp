#pragma once
// Looking at files a test left behind.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrel::test {

// The permission bits (07777) of the file at `path`; fails the test when it cannot be read.
mode_t file_mode(const std::filesystem::path& path);

// The names of the entries of `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace ostrel::test
