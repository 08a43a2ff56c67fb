#pragma once
// One running copy per user: a lock file and a Unix socket in a private folder named after
// the application identifier. The first copy holds the lock and listens; a later copy sends
// its working folder and arguments to it and ends.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::platform {

// $XDG_RUNTIME_DIR when it is set (an absolute path), else "<temp>/<identifier>-<uid>"; the
// latter is created with mode 0700 and must belong to this user and be closed to others.
std::expected<std::filesystem::path, std::string> runtime_folder(const std::string& identifier);

struct SecondStart {
    std::string cwd;
    std::vector<std::string> args;
};

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };

    // Takes the lock, or hands `message` to the copy that holds it. When the holder cannot be
    // reached (still starting, or gone wrong) this copy carries on as a primary without the lock.
    static std::expected<SingleInstance, std::string> acquire(const std::string& identifier, const SecondStart& message);

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    // A caller has this long, from the moment its call is accepted, to send its whole message.
    static constexpr std::chrono::milliseconds kMessageDeadline{2000};

    Role role() const { return role_; }
    // The listening socket of a primary (-1 when it has none); readable when a later copy calls.
    int listen_fd() const { return listen_fd_; }
    // Accepts one pending call and reads its message, waiting at most kMessageDeadline for it;
    // nothing when no call is pending, the caller is not this user, or the message is malformed
    // or late. The caller gets its answer before this returns.
    std::optional<SecondStart> accept_one() const;
    // Takes later starts on a thread of its own, one call after the other as accept_one does, and
    // hands each message to `on_start` on that thread. Once; a copy without a socket does nothing.
    // The thread ends with the object.
    void serve(std::function<void(SecondStart)> on_start);

private:
    SingleInstance() = default;
    Role role_ = Role::Primary;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // readable once the object goes: the serving thread ends
    std::thread server_;
    std::filesystem::path socket_path_;
};

}  // namespace ostrel::platform
