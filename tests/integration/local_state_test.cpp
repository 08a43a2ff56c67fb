// get_local_state and save_local_state through ostrel-invoke, on a real application-data folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/token_cipher.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using ostrel::test::read_file;
using ostrel::test::run_invoke;
using ostrel::test::file_mode;
using ostrel::test::TempDir;
using ostrel::test::write_file;

namespace {

// The exact answer text get_local_state gives when there is no usable state.json; answers are
// compared as strings, so key order and the absence of spaces are part of what is checked.
const std::string kDefaultState =
    R"({"settings":{"api_base_url":"https://api.ostrel.net","install_path":"","auto_update":true,)"
    R"("minimize_to_tray":true,"r2_public_url":"","language":"system"},"installed_games":[],"account":null})";

// A settings object whose values mostly differ from the defaults, so a state read back with these
// settings cannot pass as the default state by accident.
const std::string kSettings =
    R"({"api_base_url":"https://api.example.test","install_path":"/games","auto_update":false,)"
    R"("minimize_to_tray":true,"r2_public_url":"https://files.example.test","language":"fr"})";

// The account text is spliced in raw, so callers pass either "null" or the output of account();
// the result is compact JSON, the same shape the command answers with.
std::string state_with_account(const std::string& account) {
    return R"({"settings":)" + kSettings + R"(,"installed_games":[{"game_id":"g1","name":"Game","version":"1.0",)"
           R"("install_path":"/games/g1","exe_path":"/games/g1/run"}],"account":)" + account + "}";
}

// Each token goes through json(...).dump(), so non-ASCII bytes and empty strings still give valid
// JSON string fields. Because answers are compared as text, this key order must be the order in
// which the command writes an account.
std::string account(const std::string& access, const std::string& enc_access, const std::string& refresh,
                    const std::string& enc_refresh) {
    return R"({"uuid":"u-1","username":"Player","access_token":)" + json(access).dump() +
           R"(,"encrypted_access_token":)" + json(enc_access).dump() + R"(,"refresh_token":)" + json(refresh).dump() +
           R"(,"encrypted_refresh_token":)" + json(enc_refresh).dump() + R"(,"has_profile":true})";
}

// One application-data folder ($XDG_DATA_HOME/com.ostrel.launcher) for a test.
class Profile {
public:
    // Every path a test checks hangs off this folder under the profile's own temporary home.
    fs::path folder() const { return fs::path(home_.path()) / "com.ostrel.launcher"; }
    fs::path state_file() const { return folder() / "state.json"; }
    fs::path keyring() const { return folder() / "keyring"; }

    // get_local_state takes no argument object here, only the command name.
    ostrel::test::InvokeOutput get() const { return run({"get_local_state"}); }
    ostrel::test::InvokeOutput save(const std::string& state) const {
        // The state text is wrapped as the "state" member of the argument object that
        // save_local_state expects.
        return run({"save_local_state", R"({"state":)" + state + "}"});
    }
    ostrel::test::InvokeOutput run(const std::vector<std::string>& argv, const std::string& input = "") const {
        // Each run sees XDG_DATA_HOME set to this profile's temporary home, so tests and rounds
        // never share a data folder.
        return run_invoke(argv, {{"XDG_DATA_HOME", home_.path()}}, input);
    }
    std::vector<std::string> names() const { return ostrel::test::names_in(folder()); }
    // json::parse throws if state.json is missing or not JSON; on a parsed object, a missing
    // "account" key reads as null.
    json stored_account() const { return json::parse(read_file(state_file()))["account"]; }

private:
    TempDir home_;
};

// Each command is expected to print exactly one line. On a mismatch the test still gets the last
// line, or "" when there is none, so the comparison that follows shows what came back.
std::string answer(const ostrel::test::InvokeOutput& r) {
    EXPECT_EQ(r.lines.size(), 1u) << r.out;
    return r.lines.empty() ? "" : r.lines.back();
}


// Checks only the length (a non-empty multiple of 4) and the alphabet; where '=' appears is not
// checked. For example "AAAA" passes and "not base64!" fails on the space and '!'.
bool is_base64(const std::string& s) {
    return !s.empty() && s.size() % 4 == 0 &&
           s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
               std::string::npos;
}

}  // namespace

TEST(LocalState, FreshProfileAnswersDefaultsAndWritesNothing) {
    Profile p;
    auto r = p.get();
    // A fresh profile answers with the defaults and exit code 0.
    EXPECT_EQ(answer(r), "ok " + kDefaultState);
    EXPECT_EQ(r.exit_code, 0);
    // get creates the data folder, but it writes no file into it.
    EXPECT_TRUE(fs::is_directory(p.folder()));
    EXPECT_TRUE(p.names().empty());
}

// A relative XDG_DATA_HOME together with an empty HOME leaves no usable base folder. Save gets a
// well-formed state, so the path is the only thing that can fail.
TEST(LocalState, NoDataFolderIsUnknownPath) {
    for (const char* name : {"get_local_state", "save_local_state"}) {
        std::string args = std::string(name) == "save_local_state" ? R"({"state":)" + state_with_account("null") + "}"
                                                                    : "{}";
        auto r = run_invoke({name, args}, {{"XDG_DATA_HOME", "relative"}, {"HOME", ""}});
        EXPECT_EQ(answer(r), "err unknown path") << name;
    }
}

TEST(LocalState, TokensRestEncryptedAndComeBackPlain) {
    Profile p;
    // The access token carries non-ASCII bytes, so the length checks below count bytes, not
    // characters.
    const std::string access = "access-tok\xc3\xa9n", refresh = "refresh-token";
    EXPECT_EQ(answer(p.save(state_with_account(account(access, "", refresh, "")))), "ok null");

    EXPECT_EQ(p.names(), (std::vector<std::string>{"keyring", "state.json"}));
    // The key file is 32 bytes and readable and writable only by its owner.
    EXPECT_EQ(fs::file_size(p.keyring()), 32u);
    EXPECT_EQ(file_mode(p.keyring()), 0600u);
    const std::string file = read_file(p.state_file());
    // state.json is pretty-printed with a two-space indent, starts with settings, and ends on '}'
    // with no trailing newline.
    EXPECT_TRUE(file.starts_with("{\n  \"settings\": {\n    \"api_base_url\"")) << file;
    EXPECT_EQ(file.back(), '}');
    json stored = p.stored_account();
    // In the file, the plain token fields are blanked, and only the encrypted twins carry the
    // tokens.
    EXPECT_EQ(stored["access_token"], "");
    EXPECT_EQ(stored["refresh_token"], "");
    for (const char* key : {"encrypted_access_token", "encrypted_refresh_token"})
        EXPECT_TRUE(is_base64(stored[key].get<std::string>())) << stored[key];
    // Every sealed token is 28 bytes longer than the plain one before base64. Here "access-tok" is
    // 10 bytes plus 2 non-ASCII bytes, 12 in all; 12 + 28 = 40, and 4 * ((40 + 2) / 3) = 4 * 14 =
    // 56 characters.
    EXPECT_EQ(stored["encrypted_access_token"].get<std::string>().size(), 4 * ((access.size() + 28 + 2) / 3));

    // get reverses the storage form: the plain fields come back filled and the encrypted fields
    // come back empty.
    EXPECT_EQ(answer(p.get()), "ok " + state_with_account(account(access, "", refresh, "")));
    EXPECT_EQ(p.names(), (std::vector<std::string>{"keyring", "state.json"}));

    // A second save of the same token uses a fresh nonce; it reads back the same.
    const std::string key = read_file(p.keyring());
    ASSERT_EQ(answer(p.save(state_with_account(account(access, "", refresh, "")))), "ok null");
    // A fresh nonce gives a different ciphertext for the same token, while the key file stays the
    // same.
    EXPECT_NE(p.stored_account()["encrypted_access_token"], stored["encrypted_access_token"]);
    EXPECT_EQ(read_file(p.keyring()), key);
    EXPECT_EQ(answer(p.get()), "ok " + state_with_account(account(access, "", refresh, "")));
    EXPECT_EQ(p.names(), (std::vector<std::string>{"keyring", "state.json"})) << "no temporary files left";
}

TEST(LocalState, SaveWithoutTokensTouchesNoKeyFile) {
    Profile p;
    ASSERT_EQ(answer(p.save(state_with_account("null"))), "ok null");
    // An account of null is stored as null, and no key is needed for it.
    EXPECT_EQ(p.stored_account(), nullptr);
    // An empty plain token keeps the encrypted twin the page sent, unread.
    ASSERT_EQ(answer(p.save(state_with_account(account("", "kept as is", "", "")))), "ok null");
    // With an empty plain token, the encrypted field is stored exactly as sent and is never
    // decrypted.
    EXPECT_EQ(p.stored_account()["encrypted_access_token"], "kept as is");
    // Nothing needed sealing, so no keyring file is created.
    EXPECT_EQ(p.names(), std::vector<std::string>{"state.json"});
}

TEST(LocalState, PlainTokensInTheFileAreAnsweredWithoutAKey) {
    Profile p;
    fs::create_directories(p.folder());
    write_file(p.state_file(), state_with_account(account("a-plain", "", "r-plain", "")));
    // Tokens already stored in plain form come back unchanged, and reading them does not create a
    // key file.
    EXPECT_EQ(answer(p.get()), "ok " + state_with_account(account("a-plain", "", "r-plain", "")));
    EXPECT_EQ(p.names(), std::vector<std::string>{"state.json"});

    // No account key reads as no account.
    write_file(p.state_file(), R"({"settings":)" + kSettings + R"(,"installed_games":[]})");
    // A state.json without an "account" key is answered with "account":null appended after
    // installed_games.
    EXPECT_EQ(answer(p.get()), "ok {\"settings\":" + kSettings + R"(,"installed_games":[],"account":null})");
}

TEST(LocalState, BadStateArgumentIsRefusedAndNothingWritten) {
    Profile p;
    // Every refusal shares this prefix, followed by the parser's own message.
    const std::string prefix = "err invalid args `state` for command `save_local_state`: ";
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "missing field `settings`"},
        {R"({"settings":)" + kSettings + R"(,"installed_games":{}})", "invalid type: map, expected a sequence"},
        {state_with_account(R"({"uuid":"u","username":"n","access_token":null})"),
         "invalid type: null, expected a string"},
        {"5", "invalid type: integer `5`, expected struct LocalState"},
    };
    // Each bad state is refused with exit code 1 and the parser error after the prefix.
    for (const auto& [state, error] : cases) {
        auto r = p.save(state);
        EXPECT_EQ(answer(r), prefix + error) << state;
        EXPECT_EQ(r.exit_code, 1);
    }
    // An argument object with no "state" key at all fails with a different message than a bad
    // state value.
    auto missing = p.run({"save_local_state", "{}"});
    EXPECT_EQ(answer(missing),
              "err invalid args `state` for command `save_local_state`: command save_local_state missing required key "
              "state");
    // A refused save does not even create the data folder, unlike a get on a fresh profile.
    EXPECT_FALSE(fs::exists(p.folder()));

    // An existing file stays as it was.
    ASSERT_EQ(answer(p.save(state_with_account("null"))), "ok null");
    const std::string before = read_file(p.state_file());
    EXPECT_EQ(answer(p.save("{}")), prefix + "missing field `settings`");
    // A refused save leaves an existing state.json byte for byte as it was.
    EXPECT_EQ(read_file(p.state_file()), before);
}

// Each of these contents is treated as no state at all, and the answer is the default state rather
// than an error: empty, blank, a leading byte-order mark, trailing text, a second value, settings
// missing install_path, and a top-level array.
TEST(LocalState, UnusableFileReadsAsDefaults) {
    const std::string valid = state_with_account("null");
    const std::string cases[] = {
        "",
        " \n\t ",
        "\xef\xbb\xbf" + valid,  // byte-order mark
        valid + "x",
        valid + "{}",
        R"({"settings":{"api_base_url":"a","auto_update":true,"minimize_to_tray":true},"installed_games":[],)"
        R"("account":{"uuid":"u","username":"n","access_token":"t"}})",  // settings without install_path
        "[1,2,3]",
    };
    for (const auto& content : cases) {
        // A new profile for each case, so one case's file cannot affect the next.
        Profile p;
        fs::create_directories(p.folder());
        write_file(p.state_file(), content);
        EXPECT_EQ(answer(p.get()), "ok " + kDefaultState) << content;
    }
}

TEST(LocalState, UnreadableFileFailsWithItsError) {
    Profile p;
    fs::create_directories(p.folder());
    // An invalid UTF-8 byte inside a string makes get fail with that error instead of falling back
    // to the defaults.
    write_file(p.state_file(), state_with_account("{\"uuid\":\"u\xff\",\"username\":\"n\"}"));
    EXPECT_EQ(answer(p.get()), "err stream did not contain valid UTF-8");

    fs::remove(p.state_file());
    fs::create_directory(p.state_file());
    // With state.json as a directory, both commands fail with the system's error text.
    EXPECT_EQ(answer(p.get()), "err Is a directory");
    EXPECT_EQ(answer(p.save(state_with_account("null"))), "err Is a directory");
    // The failed save leaves nothing behind in the folder beside the directory itself.
    EXPECT_EQ(p.names(), std::vector<std::string>{"state.json"}) << "the failed save left no temporary file";
}

TEST(LocalState, StateAndKeyThatAreNoFilesOrHugeAreNeverWaitedOnNorRead) {
    Profile p;
    {
        // state.json is a FIFO here; get must refuse it as not a regular file rather than open it
        // and wait.
        ostrel::test::StuckPipe pipe(p.state_file());
        EXPECT_EQ(answer(p.get()), "err Not a regular file");
        EXPECT_FALSE(pipe.was_stuck());
    }
    // A 200 MiB sparse file: 200 << 20 = 209715200 bytes, against a limit of 16777216 (16 MiB).
    ostrel::test::write_sparse_file(p.state_file(), 200u << 20);
    auto huge = p.get();
    EXPECT_EQ(answer(huge), "err File too large (209715200 bytes, at most 16777216)");
    // Peak memory stays under 128 * 1024 KiB, which shows the file was refused by its size and not
    // read.
    EXPECT_LT(huge.max_rss_kb, 128 * 1024) << "peak resident memory in KiB (unbounded reading costs hundreds of MiB)";
    fs::remove(p.state_file());

    // A key file that is a pipe: the tokens cannot be opened, and a token cannot be sealed.
    ASSERT_EQ(answer(p.save(state_with_account(account("A", "", "R", "")))), "ok null");
    fs::remove(p.keyring());
    {
        ostrel::test::StuckPipe pipe(p.keyring());
        // Without a readable key, get still answers, with all four token fields empty.
        EXPECT_EQ(answer(p.get()), "ok " + state_with_account(account("", "", "", "")));
        // Sealing a token needs the key, so this save fails and names the keyring.
        EXPECT_EQ(answer(p.save(state_with_account(account("B", "", "", "")))), "err read keyring: Not a regular file");
        EXPECT_FALSE(pipe.was_stuck());
    }
    // A huge key file has the wrong length like any other: a new key replaces it, unread.
    ostrel::test::write_sparse_file(p.keyring(), 1u << 30);
    auto replaced = p.save(state_with_account(account("C", "", "", "")));
    EXPECT_EQ(answer(replaced), "ok null");
    EXPECT_LT(replaced.max_rss_kb, 128 * 1024) << "peak resident memory in KiB (unbounded reading costs hundreds of MiB)";
    // The oversized key file is replaced by a new 32-byte key, and C reads back with that key.
    EXPECT_EQ(fs::file_size(p.keyring()), 32u);
    EXPECT_EQ(answer(p.get()), "ok " + state_with_account(account("C", "", "", "")));
}

TEST(LocalState, LostOrDamagedKeyGivesEmptyTokens) {
    const std::string saved = state_with_account(account("A", "", "R", ""));
    const std::string emptied = state_with_account(account("", "", "", ""));
    // Lengths 31 and 33 fall one byte either side of the 32-byte key; -1 stands for a deleted key
    // file.
    for (int len : {-1, 31, 33}) {  // -1: deleted
        Profile p;
        ASSERT_EQ(answer(p.save(saved)), "ok null");
        const json stored = p.stored_account();
        fs::remove(p.keyring());
        if (len >= 0) write_file(p.keyring(), std::string(static_cast<std::size_t>(len), 'k'));
        EXPECT_EQ(answer(p.get()), "ok " + emptied) << len;
        // get writes a new 32-byte key with owner-only mode whenever the old one is missing or has
        // the wrong length.
        EXPECT_EQ(fs::file_size(p.keyring()), 32u);
        EXPECT_EQ(file_mode(p.keyring()), 0600u);
        // get leaves state.json alone, so the old ciphertexts stay even though the new key cannot
        // open them.
        EXPECT_EQ(p.stored_account(), stored) << "state.json keeps the old texts";
    }
}

TEST(LocalState, KeyringFolderFailsSaveButNotGet) {
    Profile p;
    ASSERT_EQ(answer(p.save(state_with_account(account("A", "", "R", "")))), "ok null");
    fs::remove(p.keyring());
    fs::create_directory(p.keyring());
    // A directory where the keyring should be only empties the tokens on get.
    EXPECT_EQ(answer(p.get()), "ok " + state_with_account(account("", "", "", "")));
    const std::string before = read_file(p.state_file());
    // The same directory makes save fail, and state.json keeps its previous content.
    EXPECT_EQ(answer(p.save(state_with_account(account("B", "", "", "")))), "err read keyring: Is a directory");
    EXPECT_EQ(read_file(p.state_file()), before);
}

TEST(LocalState, OneBadEncryptedFieldEmptiesOnlyItsToken) {
    Profile p;
    ASSERT_EQ(answer(p.save(state_with_account(account("A", "", "R", "")))), "ok null");
    const json good = p.stored_account();
    // 40 base64 characters decode to 30 bytes.
    const std::string foreign = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 30 bytes under no key of ours
    // The bad values are text that is not base64, a 16-character value that decodes to 12 bytes,
    // and well-formed bytes that do not open under this profile's key.
    for (const std::string& bad : {std::string("not base64!"), std::string("AAAAAAAAAAAAAAAA"), foreign}) {
        write_file(p.state_file(),
                   state_with_account(account("", bad, "", good["encrypted_refresh_token"].get<std::string>())));
        // Only the broken access field is emptied, while the good refresh ciphertext still opens
        // to "R"; the next case swaps the roles.
        EXPECT_EQ(answer(p.get()), "ok " + state_with_account(account("", "", "R", ""))) << bad;
        write_file(p.state_file(),
                   state_with_account(account("", good["encrypted_access_token"].get<std::string>(), "", bad)));
        EXPECT_EQ(answer(p.get()), "ok " + state_with_account(account("A", "", "", ""))) << bad;
    }
}

TEST(LocalState, TwoProcessesSavingTokensAtOnceAgreeOnOneKey) {
    // Both savers find no key file; whichever state lands last must read back with its tokens.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Profile profile;
        auto save = [&](const std::string& who) {
            auto r = profile.save(state_with_account(account(who + "-access", "", who + "-refresh", "")));
            EXPECT_EQ(answer(r), "ok null");
        };
        // Saver "a" runs on a second thread while saver "b" runs on this one, both starting with
        // no key file.
        std::thread first(save, "a");
        save("b");
        first.join();
        // What get_local_state would do, without a third process: open the tokens with the key file.
        auto stored = profile.stored_account();
        const std::string key = read_file(profile.keyring());
        // decrypt_token gives an empty result on failure, so both tokens opening under the key on
        // disk proves the last state written agrees with the surviving key.
        auto access = ostrel::platform::decrypt_token(stored["encrypted_access_token"].get<std::string>(), key);
        auto refresh = ostrel::platform::decrypt_token(stored["encrypted_refresh_token"].get<std::string>(), key);
        ASSERT_TRUE(access && refresh) << stored.dump();
        ASSERT_TRUE(*access == "a-access" || *access == "b-access") << *access;
        // Both tokens must come from the same saver, so the refresh prefix has to match the first
        // letter of the access token.
        EXPECT_EQ(*refresh, access->substr(0, 1) + "-refresh");
    }
}
