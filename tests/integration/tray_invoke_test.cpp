// update_tray_menu through ostrel-invoke: the tray's items live for the run of the process.

#include <gtest/gtest.h>

#include "support/invoke.hpp"

using ostrel::test::run_invoke;

TEST(TrayInvoke, RelabelsAndRefusesBadArguments) {
    auto r = run_invoke({}, {},
                        "update_tray_menu {\"showLabel\":\"顯示\",\"quitLabel\":\"結束\"}\n"
                        "update_tray_menu {\"showLabel\":\"S\",\"quitLabel\":null}\n");
    ASSERT_EQ(r.lines.size(), 2u) << r.out;
    EXPECT_EQ(r.lines[0], "ok null");
    EXPECT_EQ(r.lines[1], "err invalid args `quitLabel` for command `update_tray_menu`: invalid type: null, expected a string");
    EXPECT_EQ(r.exit_code, 1);
}
