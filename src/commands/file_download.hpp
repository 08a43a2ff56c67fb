#pragma once
// A body streamed into a file as it arrives, with a progress report after every piece written.
// Shared by the page's general download and the update download.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/http.hpp"
#include "platform/output_file.hpp"

namespace ostrel::commands {

struct FileDownload {
    std::string url;              // used verbatim
    std::filesystem::path dest;
    platform::OutputFile::Create create = platform::OutputFile::Create::Truncate;
    mode_t mode = 0666;
    // Runs once on the answer's head, before anything touches the disk: the caller's checks and
    // preparations. Answers the progress total, or the error that ends the download.
    std::function<std::expected<std::uint64_t, std::string>(const http::ResponseHead&)> on_head;
    // After each piece is written; `downloaded` counts the bytes written so far.
    std::function<void(std::uint64_t downloaded, std::uint64_t total)> on_progress;
};

// One GET with a fresh client; the status is the on_head's affair. The error is the HTTP
// client's text, the file system's text or on_head's error, unchanged. Nothing written is
// removed on failure.
std::expected<void, std::string> download_to_file(const FileDownload& download);

}  // namespace ostrel::commands
