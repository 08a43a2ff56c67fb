/*
 * Keeps one running copy per user with a lock file and a listening Unix socket in the runtime
 * folder. acquire takes an exclusive flock; the holder binds the socket, while a copy that finds
 * the lock taken calls hand_over, which sends its working folder and arguments joined by NUL
 * bytes, shuts down its sending side and waits for "ok\n". On the holder, accept_one or the serve
 * thread runs take_call, which checks the caller's uid, reads the message under kMessageDeadline,
 * splits it apart and answers. The destructor wakes the serving thread through an eventfd, joins
 * it, then closes the descriptors and unlinks the socket.
 */
#include "platform/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace ostrel::platform {

namespace {

// Bound on a message in bytes, for what hand_over will send and for what take_call will read.
constexpr std::size_t kMaxMessage = 64 * 1024;

void set_timeout(int fd, int option, int millis) {
    // Splits milliseconds into seconds and microseconds: 5000 gives {5, 0}, 1500 gives {1,
    // 500000}.
    timeval tv{millis / 1000, (millis % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // sun_path must also hold the terminating NUL copied below, so a path as long as the array is
    // refused rather than cut short.
    if (p.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; a partial send loops on
        // the rest, and a zero or failed send other than EINTR ends with false.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer stops sending, at most `limit` bytes, all of it before `deadline`;
// nothing on error, overflow, lateness, or when `stop_fd` (if any) becomes readable.
std::optional<std::string> read_all_before(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline,
                                           int stop_fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        // Rounding up keeps 0.4 ms left from becoming a 0 ms poll that returns at once; the time
        // left is recomputed each round, so the deadline covers the whole read, not each chunk.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (stop_fd >= 0 && fds[1].revents != 0)) return std::nullopt;
        // MSG_DONTWAIT keeps a readiness that no longer holds from blocking past the deadline;
        // EAGAIN just polls again.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        // Zero bytes means the peer shut down its sending side, as hand_over does after the
        // message, so what was read is complete.
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after appending, so exactly `limit` bytes pass and one more rejects the whole
        // read.
        if (out.size() > limit) return std::nullopt;
    }
}

// Accepts one pending call on `listen_fd` and reads its message within the deadline.
std::optional<SecondStart> take_call(int listen_fd, int stop_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Counted from the accept, so a caller that connects and then stalls holds the serving thread
    // at most kMessageDeadline.
    const auto deadline = std::chrono::steady_clock::now() + SingleInstance::kMessageDeadline;
    std::optional<SecondStart> result;
    ucred cred{};
    socklen_t len = sizeof cred;
    // A caller with another uid, or whose credentials cannot be read, is closed without being read
    // or answered.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
        if (auto data = read_all_before(fd, kMaxMessage, deadline, stop_fd)) {
            SecondStart start;
            // The text before the first NUL is the cwd and each later NUL starts an argument:
            // "/home\0-a\0b" gives cwd "/home" and args {"-a", "b"}; with no NUL at all there are
            // no args.
            std::size_t pos = data->find('\0');
            start.cwd = data->substr(0, pos);
            while (pos != std::string::npos) {
                std::size_t next = data->find('\0', pos + 1);
                start.args.push_back(data->substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
                pos = next;
            }
            // Three bytes into an empty socket buffer: never waits.
            (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
            result = std::move(start);
        }
    }
    ::close(fd);
    return result;
}

// Hands the message to the copy listening at `path`; true when it confirmed.
bool hand_over(const std::filesystem::path& path, const SecondStart& message) {
    auto addr = socket_address(path);
    if (!addr) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
        // Bounds only the sending; the reply has its own five-second deadline below.
        set_timeout(fd, SO_SNDTIMEO, 5000);
        std::string data = message.cwd;
        for (const auto& a : message.args) {
            data.push_back('\0');
            data += a;
        }
        // A message over kMaxMessage is never sent, so hand_over fails on every try and acquire
        // ends as a primary without the lock.
        if (data.size() <= kMaxMessage && write_all(fd, data) && ::shutdown(fd, SHUT_WR) == 0) {
            // The reply may be at most 16 bytes and must be exactly "ok\n".
            auto reply = read_all_before(fd, 16, std::chrono::steady_clock::now() + std::chrono::seconds(5), -1);
            ok = reply && *reply == "ok\n";
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::expected<std::filesystem::path, std::string> runtime_folder(const std::string& identifier) {
    // An absolute XDG_RUNTIME_DIR is taken as it stands; only the fallback below is created and
    // checked.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg);
    std::filesystem::path folder = temp_folder() / (identifier + "-" + std::to_string(::getuid()));
    // EEXIST is accepted so a folder from an earlier run is reused, but only once the lstat checks
    // below pass.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    // Somebody else's folder, a link, or one others may write into is not ours to use.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
        return std::unexpected(folder.string() + ": not a private folder of this user");
    return folder;
}

// The source is left with -1 descriptors and an empty path, so its destructor closes, unlinks and
// joins nothing.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_), lock_fd_(other.lock_fd_), listen_fd_(other.listen_fd_), stop_fd_(other.stop_fd_),
      server_(std::move(other.server_)), socket_path_(std::move(other.socket_path_)) {
    other.lock_fd_ = -1;
    other.listen_fd_ = -1;
    other.stop_fd_ = -1;
    other.socket_path_.clear();
}

// The eventfd write wakes the serving thread's poll and any read in progress, and only after the
// join are the descriptors it uses closed.
SingleInstance::~SingleInstance() {
    if (server_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        server_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<SingleInstance, std::string> SingleInstance::acquire(const std::string& identifier,
                                                                   const SecondStart& message) {
    auto folder = runtime_folder(identifier);
    if (!folder) return std::unexpected(folder.error());
    const auto lock_path = *folder / (identifier + ".lock");
    const auto socket_path = *folder / (identifier + ".sock");

    SingleInstance self;
    // O_NOFOLLOW refuses a link at the lock's name; the file itself is never removed, since only
    // its flock counts, and the kernel drops that when the descriptor closes or the process dies.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(lock_path.string() + ": " + errno_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // Another copy holds the lock. It binds its socket right after taking the lock, so
        // give it a moment when it is still starting.
        for (int attempt = 0; attempt < 20; ++attempt) {
            // 20 tries 50 ms apart give a holder that is still starting about a second, plus what
            // each hand_over spends.
            if (hand_over(socket_path, message)) {
                self.role_ = Role::HandedOver;
                return self;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return self;  // carries on as an ordinary copy, without lock or socket
    }
    self.lock_fd_ = fd;

    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    ::unlink(socket_path.c_str());  // a socket left by a copy that died; we hold the lock
    // Nonblocking so that accept4 returns at once when a pending call has gone before it is taken;
    // the accepted socket is given only SOCK_CLOEXEC.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return std::unexpected(errno_text(errno));
    // The backlog of 8 bounds how many later copies can wait to be accepted at once.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(s, 8) != 0) {
        std::string text = socket_path.string() + ": " + errno_text(errno);
        ::close(s);
        return std::unexpected(text);
    }
    ::chmod(socket_path.c_str(), 0600);
    self.listen_fd_ = s;
    self.socket_path_ = socket_path;
    return self;
}

std::optional<SecondStart> SingleInstance::accept_one() const {
    if (listen_fd_ < 0) return std::nullopt;
    // stop_fd_ is -1 until serve has run, so before that only the deadline ends a stalled read.
    return take_call(listen_fd_, stop_fd_);
}

void SingleInstance::serve(std::function<void(SecondStart)> on_start) {
    // A second call, or a copy without a socket, returns without effect.
    if (listen_fd_ < 0 || server_.joinable()) return;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // When eventfd fails no thread starts, and later starts go unanswered unless accept_one is
    // called.
    if (stop_fd_ < 0) return;
    // The thread works on the descriptors, not on this object, which may still be moved.
    server_ = std::thread([listen_fd = listen_fd_, stop_fd = stop_fd_, on_start = std::move(on_start)] {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stop is checked before a pending call, so shutdown wins when both are ready.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                // on_start runs on this thread, so the next call is not accepted until it returns.
                if (auto start = take_call(listen_fd, stop_fd)) on_start(std::move(*start));
            }
        }
    });
}

}  // namespace ostrel::platform
