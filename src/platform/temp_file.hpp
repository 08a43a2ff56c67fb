#pragma once
// Temporary files: how every file that must appear whole is written (downloads, state files,
// unpacked entries) and how what an interrupted run left is found again.
//
// A file is made beside its destination, filled, and only then put in place: by rename (which
// replaces whatever stands at the name, a link included, without following it) or by link (which
// never replaces). It is made under one name scheme, ".ostrel-" + 16 random hex digits + ".part",
// the same length whatever the destination's name, so a destination name as long as the file
// system allows still has room for its temporary; or, where the file system allows it, without
// any name until it is complete (nothing is then left by a kill). The Java runtime's unpackings
// are folders under the same scheme. A sweep after an interrupted run knows them by the name.
//
// A sweep may run while other writers, in this process or another, are still at work in the
// same folder: a second sync, a launch writing its files, an installation. So every writer holds
// an advisory lock (flock) on its temporary file or folder from the moment it has a name until
// it has landed or gone, and a sweep removes only what it can lock itself: what a writer that is
// gone (ended, killed) left behind. The lock belongs to the open file, so the system drops it
// with its writer however the writer ends.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace ostrel::platform {

// A new temporary name; the error is the random source's.
std::expected<std::string, std::string> temp_name();

// Whether `name` (a file name, no folder) is one of those names.
bool is_temp_name(std::string_view name);

// A new temporary path in the folder of `path`.
std::expected<std::filesystem::path, std::string> temp_path_beside(const std::filesystem::path& path);

// The permission bits a new file that replaces `existing` (as lstat saw it) takes, as rewriting
// that file would keep them (an executable stays executable): those of a regular file of our own
// only, so a file someone else left at the name cannot lend its bits (world-writable, say) to ours.
std::optional<mode_t> bits_to_keep(const struct stat& existing);

// Whether a file put in place must survive a crash of the machine: its content and then its
// folder's entry are flushed to disk. Downloads, which can be fetched again, are not flushed.
enum class Durability { Plain, Flushed };

// How a finished file takes its destination's name.
enum class Landing {
    Replace,       // whatever stands there is replaced
    OnlyIfAbsent,  // nothing is replaced: when something stands there the file is dropped
};

// One temporary file being written: closed and removed when it goes out of scope unless it was
// put in place. Its writer's lock is held, whenever it has a name, until then. Errors are errno
// values.
class TempFile {
public:
    // A new, empty file in `folder` (which must exist) with the bits `mode` less the umask. With
    // `unnamed`, and where the file system allows it, the file has no name until it lands.
    static std::expected<TempFile, int> create(const std::filesystem::path& folder, mode_t mode, bool unnamed = false);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_; }
    bool unnamed() const { return path_.empty(); }

    // Puts the file at `dest` (in the folder it was made in). Answers false when OnlyIfAbsent
    // found something at `dest` (the file is then gone). The file is closed either way.
    std::expected<bool, int> land(const std::filesystem::path& dest, Landing landing, Durability durability);

private:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    std::expected<void, int> close_file(Durability durability);
    void discard();

    int fd_ = -1;
    std::filesystem::path path_;  // empty while the file has no name
};

// Removes the temporary files an interrupted run left in `folder` (regular files of the name
// scheme that no writer holds, not recursive), except those `listed` names as files the run
// itself puts there.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(const std::filesystem::path&)>& listed = {});

// The same for `folder` and every folder below it, in one walk; links are not followed.
void remove_stale_temporaries_below(const std::filesystem::path& folder);

// Removes the entry of the name scheme at `file` when it is a regular file no writer holds;
// answers whether it went.
bool remove_temporary_unless_held(const std::filesystem::path& file);

// Removes every entry of the name scheme in `folder` (not recursive) that no writer holds,
// folders with all they hold (links are removed, never followed): the unpackings a killed run
// left.
void remove_stale_temporary_folders(const std::filesystem::path& folder);

// A new, empty folder under the name scheme beside `path` (in its folder, which must exist), to
// be filled and then put in place by its maker (a Java runtime's unpacking): held by the maker's
// lock for as long as the object lives, so no sweep takes it meanwhile. Removing it or putting it
// in place is the maker's, while it still holds the object. Errors are errno values.
class TempFolder {
public:
    static std::expected<TempFolder, int> create_beside(const std::filesystem::path& path);

    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    TempFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace ostrel::platform
