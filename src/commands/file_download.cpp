/*
 * Streams one HTTP GET into a file. The open callback runs the caller's on_head and only then
 * opens the output file. The write callback appends each body piece and reports the running byte
 * count. The close result of the file becomes the function's result.
 */
#include "commands/file_download.hpp"

#include <optional>
#include <utility>

namespace ostrel::commands {

std::expected<void, std::string> download_to_file(const FileDownload& download) {
    std::optional<platform::OutputFile> file;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;

    // When on_head fails, nothing is created on disk, because the file is opened only after it
    // answers.
    auto open = [&](const http::ResponseHead& head) -> std::expected<void, http::Error> {
        auto t = download.on_head(head);
        if (!t) return std::unexpected(http::make_error(http::ErrorKind::Handler, std::move(t.error())));
        total = *t;
        auto f = platform::OutputFile::open(download.dest, download.create, download.mode);
        if (!f) return std::unexpected(http::make_error(http::ErrorKind::FileSystem, std::move(f.error())));
        file.emplace(std::move(*f));
        return {};
    };
    auto write = [&](std::string_view piece) -> std::expected<void, http::Error> {
        if (auto w = file->write(piece); !w) return std::unexpected(http::make_error(http::ErrorKind::FileSystem, w.error()));
        downloaded += piece.size();
        download.on_progress(downloaded, total);
        return {};
    };

    http::Request request;
    request.url = download.url;
    auto head = http::stream(request, open, write);
    if (!head) return std::unexpected(std::move(head.error().text));
    if (!file) {
        // The client hands the head over even without a body; should it not, the file is made here.
        if (auto opened = open(*head); !opened) return std::unexpected(std::move(opened.error().text));
    }
    // An empty body still leaves dest opened and closed, so the file exists, holding no bytes,
    // after success.
    return file->close();
}

}  // namespace ostrel::commands
