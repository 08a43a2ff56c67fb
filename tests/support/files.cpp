#include "support/files.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace ostrel::test {

mode_t file_mode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string real_fixture_path(const std::string& relative) {
    std::string path = OSTREL_REAL_FIXTURES;
    path += '/';
    path += relative;
    return path;
}

std::string real_fixture(const std::string& relative) {
    const std::string path = real_fixture_path(relative);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) throw std::runtime_error("cannot read the fixture " + path);
    if (relative.ends_with(".jsonc")) return nlohmann::json::parse(text.str(), nullptr, true, true).dump();
    return text.str();
}

}  // namespace ostrel::test
