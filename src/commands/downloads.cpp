/*
 * Registers start_download, run as a task, which streams a URL into the given file through
 * download_to_file. Once the answer's head arrives it makes the destination's parent folders. It
 * sends a download-progress event carrying the game id after every piece written.
 */
#include <string>

#include "commands/file_download.hpp"
#include "platform/fs.hpp"
#include "commands/groups.hpp"
#include "models/json_value.hpp"

namespace ostrel::commands {

namespace {

// `DownloadProgress`: game_id, downloaded, total.
JsonText download_progress(const std::string& game_id, std::uint64_t downloaded, std::uint64_t total) {
    // The JSON is written by hand and only the id needs escaping, e.g.
    // {"game_id":"g1","downloaded":1024,"total":4096}.
    std::string out = "{\"game_id\":";
    models::append_json_string(out, game_id);
    out += ",\"downloaded\":" + std::to_string(downloaded) + ",\"total\":" + std::to_string(total) + "}";
    return JsonText{std::move(out)};
}

struct StartDownloadArgs {
    std::string game_id;
    std::string url;
    std::string dest;
    static constexpr auto fields() {
        return std::tuple{arg<&StartDownloadArgs::game_id>("gameId"), arg<&StartDownloadArgs::url>("url"),
                          arg<&StartDownloadArgs::dest>("dest")};
    }
};

CommandResult start_download(const AppHandle& app, const StartDownloadArgs& args) {
    const std::string& game_id = args.game_id;
    std::filesystem::path dest(args.dest);
    FileDownload download;
    download.url = args.url;
    download.dest = dest;
    // The reference captures are used only inside download_to_file below, while dest and game_id
    // are still alive. A head without Content-Length gives a progress total of 0.
    download.on_head = [&dest](const http::ResponseHead& head) -> std::expected<std::uint64_t, std::string> {
        if (auto parent = dest.parent_path(); !parent.empty()) {
            if (auto made = platform::create_folders(parent); !made) return std::unexpected(made.error());
        }
        return head.content_length.value_or(0);
    };
    download.on_progress = [&](std::uint64_t downloaded, std::uint64_t total) {
        // A failed delivery is ignored and the download goes on.
        app->emit("download-progress", download_progress(game_id, downloaded, total));
    };
    if (auto done = download_to_file(download); !done) return std::unexpected(std::move(done.error()));
    return json_null();
}

}  // namespace

std::vector<Command> downloads_commands() {
    return {
        command<StartDownloadArgs>("start_download", Mode::Task, start_download),
    };
}

}  // namespace ostrel::commands
