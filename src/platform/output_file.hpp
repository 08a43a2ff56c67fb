#pragma once
// A file written piece by piece as data arrives (downloads). Unbuffered: every write() hands
// the bytes to the operating system, so what a caller has reported as written is in the file
// even when a later step fails. Errors are the file system's texts.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ostrel::platform {

class OutputFile {
public:
    enum class Create {
        Truncate,  // created when missing, emptied when it exists
        Fresh,     // whatever is at the path is removed first; a link there is never followed
    };

    static std::expected<OutputFile, std::string> open(const std::filesystem::path& path, Create how,
                                                       mode_t mode = 0666);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Writes all of `bytes`, continuing short writes; a write that takes nothing is an error.
    std::expected<void, std::string> write(std::string_view bytes);

    // Closes the file; the error of the last step, if any.
    std::expected<void, std::string> close();

private:
    explicit OutputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};



}  // namespace ostrel::platform
