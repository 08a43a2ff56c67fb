// One copy per user: the lock holder listens; a later copy hands over its folder and arguments.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <thread>

#include "platform/single_instance.hpp"
#include "support/invoke.hpp"
#include "support/poll.hpp"

using ostrel::platform::SecondStart;
using ostrel::platform::SingleInstance;

namespace {

class SingleInstanceTest : public testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    ostrel::test::TempDir dir_;
    std::optional<std::string> saved_;
};

}  // namespace

TEST_F(SingleInstanceTest, LaterCopyHandsOver) {
    auto first = SingleInstance::acquire("com.ostrel.test", {"/a", {}});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    ASSERT_GE(first->listen_fd(), 0);

    std::optional<SecondStart> received;
    std::thread owner([&] {
        // The owner's loop: wait until the socket is readable, then take the call.
        ostrel::test::eventually([&] { return (received = first->accept_one()).has_value(); }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(10));
    });
    auto second = SingleInstance::acquire("com.ostrel.test", {"/work dir", {"--flag", "", "a|b"}});
    owner.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->role(), SingleInstance::Role::HandedOver);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->cwd, "/work dir");
    EXPECT_EQ(received->args, (std::vector<std::string>{"--flag", "", "a|b"}));
}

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
    EXPECT_FALSE(ostrel::platform::runtime_folder("com.ostrel.test").has_value());
    unsetenv("TMPDIR");
    if (!saved.empty()) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
