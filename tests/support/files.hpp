#pragma once
// Looking at files a test left behind, and reading the real documents the tests serve.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrel::test {

// The permission bits (07777) of the file at `path`; fails the test when it cannot be read.
mode_t file_mode(const std::filesystem::path& path);

// The names of the entries of `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The path of a real document of an outside service kept in tests/fixtures/real/ (SOURCES.md there
// says where each comes from), e.g. "vanilla/1.20.1.json".
std::string real_fixture_path(const std::string& relative);

// The bytes of that document; throws (failing the test that asked) when it cannot be read. The
// annotated ".jsonc" ones come without their comments, compact, as a service would send them.
std::string real_fixture(const std::string& relative);

}  // namespace ostrel::test
