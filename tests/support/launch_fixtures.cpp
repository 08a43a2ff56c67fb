/*
 * Builds test fixtures on disk: ZIP archives written with libarchive, and a jar of a tiny Java
 * program. The jar is made once per process: Main.java is compiled with javac in a pid-named
 * temporary folder, its class bytes are kept, and they are packed into game.jar. Both accessors go
 * through tiny_game(), so the first call to either pays for the build.
 */
#include "support/launch_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "support/invoke.hpp"

namespace ostrel::test {

namespace fs = std::filesystem;

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The custom deleter frees the archive even when a later step throws.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(a.get());
    if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write " + path.string());
    for (const auto& [name, content] : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        // A name ending in "/" becomes a folder entry with size 0 and no data written.
        const bool folder = !name.empty() && name.back() == '/';
        archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
        archive_entry_set_size(e.get(), folder ? 0 : static_cast<la_int64_t>(content.size()));
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
        // Empty content writes no data; the header already declared size 0.
        if (!folder && !content.empty() &&
            archive_write_data(a.get(), content.data(), content.size()) != static_cast<la_ssize_t>(content.size()))
            throw std::runtime_error(archive_error_string(a.get()));
    }
    // Closing writes the archive's trailing directory, so a failure here leaves an unusable file.
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
}

std::string java_program() {
    const char* java = std::getenv("JAVA");
    // An empty JAVA counts as unset.
    return java && *java ? java : "java";
}

namespace {

// Main writes its record to a pid-named .part file and moves it into place atomically, so a test
// polling record.txt never reads half a record.
constexpr const char* kMainSource = R"(import java.io.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;

public class Main {
    public static void main(String[] args) throws Exception {
        StringBuilder out = new StringBuilder();
        out.append(Paths.get("").toAbsolutePath().toString()).append('\n');
        for (String a : args) out.append(a).append('\n');
        Path tmp = Paths.get("record.txt." + ProcessHandle.current().pid() + ".part");
        Files.write(tmp, out.toString().getBytes(StandardCharsets.UTF_8));
        Files.move(tmp, Paths.get("record.txt"), StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
        while (Files.exists(Paths.get("hold"))) Thread.sleep(20);
    }
}
)";

}  // namespace

namespace {

struct TinyGame {
    fs::path jar;
    std::string main_class;
};

const TinyGame& tiny_game() {
    // call_once makes concurrent first callers compile only once. If the lambda throws, the flag
    // stays unset and the next call tries again.
    static std::once_flag once;
    static TinyGame game;
    std::call_once(once, [] {
        // The pid in the name keeps test processes running in parallel apart.
        fs::path folder = fs::temp_directory_path() / ("ostrel-tiny-game-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        write_file((folder / "Main.java").string(), kMainSource);
        std::string command = "javac -d '" + folder.string() + "' '" + (folder / "Main.java").string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("javac failed");
        game.main_class = read_file((folder / "Main.class").string());
        game.jar = folder / "game.jar";
        write_zip(game.jar, {{"Main.class", game.main_class}});
        // The folder is left for the process's lifetime; removed at exit.
        static struct Cleanup {
            fs::path f;
            ~Cleanup() {
                std::error_code ec;
                fs::remove_all(f, ec);
            }
        } cleanup{folder};
    });
    return game;
}

}  // namespace

const fs::path& tiny_game_jar() { return tiny_game().jar; }

const std::string& tiny_game_main_class() { return tiny_game().main_class; }

}  // namespace ostrel::test
