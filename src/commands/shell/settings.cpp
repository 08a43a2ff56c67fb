// The local state commands: the settings, installed games and saved account in state.json,
// with the account's tokens at rest only in encrypted form under the key in keyring.

#include <filesystem>
#include <mutex>

#include "commands/shell/settings.hpp"

#include "commands/dispatch/groups.hpp"
#include "config/endpoints.hpp"
#include "models/records.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/token_cipher.hpp"

namespace ostrel::commands {

namespace {

using models::LocalState;

// No state the page writes comes near this; a larger state.json is not read.
constexpr std::size_t kMaxStateBytes = std::size_t{16} << 20;

// The state a fresh installation starts from, and what an unusable state.json reads as.
LocalState default_local_state() {
    LocalState state;
    state.settings = {config::kDefaultApiBaseUrl, "", true, true, "", "system"};
    return state;
}

std::expected<std::filesystem::path, std::string> state_file_path(const AppHandle& app) {
    return platform::app_data_file(*app, "state.json");
}

std::expected<std::filesystem::path, std::string> keyring_path(const AppHandle& app) {
    return platform::app_data_file(*app, "keyring");
}

// Turns the encrypted twins back into plain tokens. A token that cannot be decrypted, or both
// when the key cannot be had, come back empty.
std::expected<void, std::string> reveal_tokens(const AppHandle& app, models::MinecraftAccount& account) {
    if (!account.encrypted_access_token.empty() || !account.encrypted_refresh_token.empty()) {
        auto key_file = keyring_path(app);
        if (!key_file) return std::unexpected(key_file.error());
        if (auto key = platform::load_or_create_key(*key_file); !key) {
            account.access_token.clear();
            account.refresh_token.clear();
        } else {
            for (auto [sealed, plain] : {std::pair{&account.encrypted_access_token, &account.access_token},
                                         std::pair{&account.encrypted_refresh_token, &account.refresh_token}}) {
                if (sealed->empty()) continue;
                *plain = platform::decrypt_token(*sealed, *key).value_or(std::string());
            }
        }
    }
    account.encrypted_access_token.clear();
    account.encrypted_refresh_token.clear();
    return {};
}

// Moves each non-empty plain token into its encrypted twin. The key file is touched only when
// there is a token to encrypt.
std::expected<void, std::string> seal_tokens(const AppHandle& app, models::MinecraftAccount& account) {
    if (account.access_token.empty() && account.refresh_token.empty()) return {};
    auto key_file = keyring_path(app);
    if (!key_file) return std::unexpected(key_file.error());
    auto key = platform::load_or_create_key(*key_file);
    if (!key) return std::unexpected(key.error());
    for (auto [plain, sealed] : {std::pair{&account.access_token, &account.encrypted_access_token},
                                 std::pair{&account.refresh_token, &account.encrypted_refresh_token}}) {
        if (plain->empty()) continue;
        auto text = platform::encrypt_token(*plain, *key);
        if (!text) return std::unexpected(text.error());
        *sealed = std::move(*text);
        plain->clear();
    }
    return {};
}

// The state commands of one application run one at a time.
struct StateCommands {
    std::mutex mutex;
};

// The saved state as it is on disk (tokens still sealed); the default state when there is no
// file or it cannot be read as one. The caller holds the state commands' lock.
std::expected<LocalState, std::string> read_saved_state(const AppHandle& app) {
    auto path = state_file_path(app);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return default_local_state();
    auto text = platform::read_text_file(*path, kMaxStateBytes);
    if (!text) return std::unexpected(text.error());
    auto state = models::read_json<LocalState>(*text);
    if (!state) return default_local_state();
    return std::move(*state);
}

CommandResult get_local_state(const AppHandle& app) {
    std::lock_guard serial(app->run_state<StateCommands>().mutex);
    auto state = read_saved_state(app);
    if (!state) return std::unexpected(state.error());
    if (state->account) {
        if (auto revealed = reveal_tokens(app, *state->account); !revealed)
            return std::unexpected(revealed.error());
    }
    return JsonText{models::write_json(*state)};
}

struct SaveStateArgs {
    LocalState state;
    static constexpr auto fields() { return std::tuple{arg<&SaveStateArgs::state>("state")}; }
};

CommandResult save_local_state(const AppHandle& app, const SaveStateArgs& args) {
    std::lock_guard serial(app->run_state<StateCommands>().mutex);
    LocalState state = args.state;
    if (state.account) {
        if (auto sealed = seal_tokens(app, *state.account); !sealed) return std::unexpected(sealed.error());
    }
    auto path = state_file_path(app);
    if (!path) return std::unexpected(path.error());
    if (auto written = platform::write_file_atomic(*path, models::write_local_state_pretty(state), platform::kPrivateFileMode); !written)
        return std::unexpected(written.error());
    return json_null();
}

}  // namespace

std::string saved_language(const AppHandle& app) {
    std::lock_guard serial(app->run_state<StateCommands>().mutex);
    auto state = read_saved_state(app);
    return state ? state->settings.language : default_local_state().settings.language;
}

std::vector<Command> settings_commands() {
    return {
        command("get_local_state", Mode::Task, get_local_state),
        command<SaveStateArgs>("save_local_state", Mode::Task, save_local_state),
    };
}

}  // namespace ostrel::commands
