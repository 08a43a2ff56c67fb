// The command table through ostrel-invoke: name matching, inline commands, argument errors.

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include "support/invoke.hpp"

using ostrel::test::run_invoke;

// A successful answer is printed as "ok ", the JSON value and a newline, with exit code 0.
TEST(Dispatcher, PathSeparatorIsSlash) {
    auto r = run_invoke({"get_path_separator"});
    EXPECT_EQ(r.out, "ok \"/\"\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(Dispatcher, NamesMatchExactly) {
    // Case changes, trailing spaces or tabs, a shortened name, an empty name and an extra suffix
    // all fail: names are neither trimmed nor matched by prefix.
    for (std::string name : {"Get_path_separator", "get_path_separator ", "get_path_separato", "", "kill_game_",
                             "get_path_separator\t"}) {
        auto r = run_invoke({name});
        EXPECT_EQ(r.out, "err Command " + name + " not found\n") << name;
        EXPECT_EQ(r.exit_code, 1) << name;
    }
}

TEST(Dispatcher, TotalMemoryInMiB) {
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    // Expected value from the same sysinfo call: totalram times mem_unit, divided by 1048576 and
    // truncated, e.g. 8589934592 bytes gives 8192.
    auto expected = static_cast<unsigned long long>(info.totalram) * info.mem_unit / 1048576;
    auto r = run_invoke({"get_total_memory"});
    EXPECT_EQ(r.out, "ok " + std::to_string(expected) + "\n");
}

TEST(Dispatcher, DefaultInstallPathUnderHome) {
    auto r = run_invoke({"get_default_install_path"}, {{"HOME", "/home/player"}});
    EXPECT_EQ(r.out, "ok \"/home/player/Games/Ostrel\"\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(Dispatcher, UsageErrors) {
    // Arguments that are not JSON, or JSON that is not an object, exit with 2, apart from the 1 of
    // a command that failed.
    EXPECT_EQ(run_invoke({"get_path_separator", "not json"}).exit_code, 2);
    EXPECT_EQ(run_invoke({"get_path_separator", "[1]"}).exit_code, 2);
}

TEST(Dispatcher, StandardInputRunsCommandsInOrder) {
    // With no arguments, commands are read from standard input one per line; a failing line does
    // not stop later ones but turns the exit code into 1.
    auto r = run_invoke({}, {}, "get_path_separator\nnope {}\nget_path_separator {}\n");
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0], "ok \"/\"");
    EXPECT_EQ(r.lines[1], "err Command nope not found");
    EXPECT_EQ(r.lines[2], "ok \"/\"");
    EXPECT_EQ(r.exit_code, 1);
}
