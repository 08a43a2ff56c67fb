// start_download: the page's general download of one URL into one file.

#include <string>

#include "commands/dispatch/events.hpp"
#include "commands/dispatch/groups.hpp"
#include "models/json_value.hpp"
#include "models/progress_records.hpp"
#include "platform/transfer.hpp"

namespace ostrel::commands {

namespace {

struct StartDownloadArgs {
    std::string game_id;
    std::string url;
    std::string dest;
    static constexpr auto fields() {
        return std::tuple{arg<&StartDownloadArgs::game_id>("gameId"), arg<&StartDownloadArgs::url>("url"),
                          arg<&StartDownloadArgs::dest>("dest")};
    }
};

// The body goes to a temporary file beside `dest` and replaces it only when complete: an error
// answer ("HTTP 404 Not Found"), a broken connection or a full disk leaves `dest` as it was, and
// a link at `dest` is replaced, never written through. One "download-progress" per piece written.
CommandResult start_download(const AppHandle& app, const StartDownloadArgs& args) {
    platform::TransferItem item;
    item.request.url = args.url;
    item.dest = args.dest;
    platform::TransferOptions options;
    options.on_progress = [&](std::size_t, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        emit(app, "download-progress", models::DownloadProgress{args.game_id, downloaded, total.value_or(0)});
    };
    auto done = platform::transfer_one(std::move(item), options);
    if (!done) return std::unexpected(std::move(done.error().text));
    return json_null();
}

}  // namespace

std::vector<Command> downloads_commands() {
    return {
        command<StartDownloadArgs>("start_download", Mode::Task, start_download),
    };
}

}  // namespace ostrel::commands
