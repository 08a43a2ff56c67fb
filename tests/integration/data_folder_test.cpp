// The application-data folder and the files the launcher keeps there are the user's alone:
// the folder 0700, state.json, running_games.json and the key file 0600, also when an older
// copy left them open to others.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "support/invoke.hpp"

using ostrel::test::run_invoke;
using ostrel::test::TempDir;
using ostrel::test::write_file;

namespace {

unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Saves a state with an account (so the key file is used too) and registers a running game.
void write_everything(const std::string& data_home) {
    const std::string state =
        R"({"state":{"settings":{"api_base_url":"https://api.example.test","install_path":"/games","auto_update":false,)"
        R"("minimize_to_tray":true,"r2_public_url":"","language":"fr"},"installed_games":[],)"
        R"("account":{"uuid":"u-1","username":"Player","access_token":"secret-access","encrypted_access_token":"",)"
        R"("refresh_token":"secret-refresh","encrypted_refresh_token":"","has_profile":true}}})";
    auto out = run_invoke({}, {{"XDG_DATA_HOME", data_home}},
                          "save_local_state " + state + "\nsave_running_game {\"gameId\":\"g1\",\"pid\":4242}\n");
    ASSERT_EQ(out.exit_code, 0) << out.out;
    ASSERT_EQ(out.lines, (std::vector<std::string>{"ok null", "ok null"})) << out.out;
}

}  // namespace

TEST(DataFolder, FolderAndFilesAreClosedToOthers) {
    TempDir data;
    const std::string folder = data.path() + "/com.ostrel.launcher";
    write_everything(data.path());
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const char* name : {"state.json", "running_games.json", "keyring"})
        EXPECT_EQ(mode_of(folder + "/" + name), 0600u) << name;
}

TEST(DataFolder, OpenFolderAndFilesAreTightenedWhenWritten) {
    TempDir data;
    const std::string folder = data.path() + "/com.ostrel.launcher";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    for (const char* name : {"state.json", "running_games.json"}) {
        write_file(folder + "/" + name, "{}");
        ::chmod((folder + "/" + name).c_str(), 0644);
    }
    write_everything(data.path());
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const char* name : {"state.json", "running_games.json", "keyring"})
        EXPECT_EQ(mode_of(folder + "/" + name), 0600u) << name;
}
