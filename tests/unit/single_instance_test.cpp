// One copy per user: the lock holder listens; a later copy hands over its folder and arguments.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/single_instance.hpp"
#include "support/invoke.hpp"
#include "support/poll.hpp"

using ostrel::platform::SecondStart;
using ostrel::platform::SingleInstance;

namespace {

// Points XDG_RUNTIME_DIR at a fresh temporary folder for each test, so each test's lock and socket
// live in a folder of their own, and restores the variable afterwards.
class SingleInstanceTest : public testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Keeping "unset" apart from "set" lets TearDown remove the variable again instead of
        // leaving it set to some value.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            // Restores the saved value, or unsets the variable, so later tests see the environment
            // they started with.
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    ostrel::test::TempDir dir_;
    std::optional<std::string> saved_;
};

}  // namespace

// The first acquire takes the lock and listens. The second, made with a folder and arguments, must
// come back HandedOver, and the owner must have received exactly what it sent.
TEST_F(SingleInstanceTest, LaterCopyHandsOver) {
    auto first = SingleInstance::acquire("com.ostrel.test", {"/a", {}});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    ASSERT_GE(first->listen_fd(), 0);

    std::optional<SecondStart> received;
    // The owner accepts on its own thread while this thread plays the later copy. The join comes
    // before any check, so `received` is settled when it is read.
    std::thread owner([&] {
        // The owner's loop: wait until the socket is readable, then take the call.
        ostrel::test::eventually([&] { return (received = first->accept_one()).has_value(); }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(10));
    });
    // The empty argument and the one holding '|' show that the message keeps empty and
    // separator-like arguments intact. The space in the folder shows the same for the folder.
    auto second = SingleInstance::acquire("com.ostrel.test", {"/work dir", {"--flag", "", "a|b"}});
    owner.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->role(), SingleInstance::Role::HandedOver);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->cwd, "/work dir");
    EXPECT_EQ(received->args, (std::vector<std::string>{"--flag", "", "a|b"}));
}

// serve is given a callback instead of polling accept_one. The callback records whether it ran on
// the thread that called serve.
TEST_F(SingleInstanceTest, SlowCallersGetOneDeadlineAndCannotHoldTheOwner) {
    auto first = SingleInstance::acquire("com.ostrel.test", {});
    ASSERT_TRUE(first.has_value()) << first.error();
    std::promise<SecondStart> received;
    const auto serving_thread = std::this_thread::get_id();
    std::atomic<bool> on_this_thread{false};
    first->serve([&](SecondStart s) {
        on_this_thread = std::this_thread::get_id() == serving_thread;
        received.set_value(std::move(s));
    });

    // A caller that sends a byte every 300 ms and never finishes: the owner drops it once the
    // whole message is overdue, though every single byte came in time.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The raw client finds the socket by its name inside the runtime folder set up by the fixture.
    const std::string path = dir_.path() + "/com.ostrel.test.sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto start = std::chrono::steady_clock::now();
    // The loop ends as soon as a send fails, which means the owner closed the connection, or at
    // the 30-second cap.
    while (::send(fd, "x", 1, MSG_NOSIGNAL) == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // `held` is how long the owner kept the dribbling connection open. It must reach the message
    // deadline but stay well under the cap.
    const auto held = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_GE(held, SingleInstance::kMessageDeadline);
    EXPECT_LT(held, std::chrono::seconds(30));

    // A real later start is then handed over, on the owner's serving thread.
    auto second = SingleInstance::acquire("com.ostrel.test", {"/w", {"--x"}});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->role(), SingleInstance::Role::HandedOver);
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get().args, std::vector<std::string>{"--x"});
    // False means the callback ran on a thread other than the test thread that called serve.
    EXPECT_FALSE(on_this_thread.load());
}

// When `first` leaves its scope it is destroyed, and a new acquire must become Primary with a
// listening socket. This shows the lock dies with its holder.
TEST_F(SingleInstanceTest, LockIsFreedWhenTheOwnerGoes) {
    {
        auto first = SingleInstance::acquire("com.ostrel.test", {});
        ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    }
    auto again = SingleInstance::acquire("com.ostrel.test", {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->role(), SingleInstance::Role::Primary);
    EXPECT_GE(again->listen_fd(), 0);
}

// With XDG_RUNTIME_DIR unset, runtime_folder must fall back to a folder directly under TMPDIR,
// created with mode 0700 only.
TEST(RuntimeFolder, PrivateFolderUnderTemp) {
    ostrel::test::TempDir tmp;
    const char* old_xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old_xdg ? old_xdg : "";
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp.path().c_str(), 1);
    auto folder = ostrel::platform::runtime_folder("com.ostrel.test");
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(folder->parent_path().string(), tmp.path());
    struct stat st {};
    ASSERT_EQ(stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder others may write into is refused.
    chmod(folder->c_str(), 0777);
    // After the folder is widened to 0777, the same call must fail instead of reusing it.
    EXPECT_FALSE(ostrel::platform::runtime_folder("com.ostrel.test").has_value());
    unsetenv("TMPDIR");
    if (!saved.empty()) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
