#pragma once
// What launch tests and the launch benchmark build on disk: ZIP archives (jars) and a tiny Java
// program that records how it was started.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

// Writes a ZIP archive (deflate) holding the entries in the given order; a name ending in "/"
// becomes a folder entry. Parent folders of `path` are created.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

// A jar holding the compiled class `Main` (default package), built once per process with javac.
// When started, Main writes "record.txt" in its working folder: the working folder on the first
// line, then one line per argument. While a file "hold" exists in the working folder it keeps
// running (it looks every 20 ms), then exits with status 0.
// Returns the path of the jar (in a folder that lives as long as the process).
const std::filesystem::path& tiny_game_jar();

// The compiled class `Main` of that jar, for jars that hold it beside other entries.
const std::string& tiny_game_main_class();

// The Java program the tests start: $JAVA when set, else "java" from PATH.
std::string java_program();

}  // namespace ostrel::test
