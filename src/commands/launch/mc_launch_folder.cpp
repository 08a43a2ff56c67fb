// The game's own files in the installation folder, prepared before each start: options.txt, the
// first-start marker .ostrel_init, and the multiplayer server list servers.dat. Nothing here
// fails a start.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "commands/launch/mc_launch.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace ostrel::commands {

std::string game_language_code(std::string_view launcher_language) {
    if (launcher_language == "ja") return "ja_jp";
    if (launcher_language == "ko") return "ko_kr";
    if (launcher_language == "zh-TW") return "zh_tw";
    if (launcher_language == "zh-CN") return "zh_cn";
    return "en_us";
}

void set_option_line(std::string& text, std::string_view key, std::string_view value) {
    std::string prefix = std::string(key) + ":";
    std::string line = prefix + std::string(value);
    if (text.find(line) != std::string::npos) return;
    if (auto at = text.find(prefix); at != std::string::npos) {
        auto end = text.find('\n', at);
        text.replace(at, (end == std::string::npos ? text.size() : end) - at, line);
        return;
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
    text += '\n';
}

namespace {

// Far beyond any player's settings (a few kilobytes, tens with many mods); a larger file is
// left exactly as it is, like one that cannot be read.
constexpr std::size_t kMaxOptionsBytes = std::size_t{4} << 20;

}  // namespace

void apply_first_run_options(const std::string& install_path, std::string_view launcher_language) {
    const std::string marker = join_path(install_path, ".ostrel_init");
    const std::string options_path = join_path(install_path, "options.txt");
    // Two launches into one folder take turns from here to the end: otherwise one could find
    // the other's marker before its options.txt, and write back options without the language.
    // Without the lock (a file system without such locks, or a wait beyond reason) the launch
    // goes on as it would alone.
    auto turn = platform::FileLock::acquire_folder(install_path, platform::FileLock::Kind::Exclusive,
                                                   std::chrono::seconds(10));
    const bool first_run = !path_present(marker);

    std::string content;
    if (path_present(options_path)) {
        // The player's settings are never replaced by a file that would hold only ours: a file
        // that cannot be read (no regular file, or beyond the bound), or is not UTF-8 text, is
        // left exactly as it is.
        auto bytes = platform::read_text_file(options_path, kMaxOptionsBytes);
        if (!bytes) return;
        content = std::move(*bytes);
    }
    const std::string before = content;

    set_option_line(content, "skipMultiplayerWarning", "true");
    if (first_run) {
        set_option_line(content, "lang", game_language_code(launcher_language));
        (void)platform::write_file_if_absent(marker, "", 0666);
    }
    if (content != before) (void)platform::write_file_atomic(options_path, content);
}

namespace {

void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

void put_i32(std::string& out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((u >> shift) & 0xFF);
}

void put_name(std::string& out, std::uint8_t tag, std::string_view name) {
    out += static_cast<char>(tag);
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    out += name;
}

constexpr std::uint8_t kTagEnd = 0x00, kTagByte = 0x01, kTagString = 0x08, kTagList = 0x09, kTagCompound = 0x0A;
constexpr std::size_t kMaxNbtString = 0xFFFF;

}  // namespace

std::string servers_dat_bytes(const std::vector<models::ServerEntry>& servers) {
    std::vector<const models::ServerEntry*> kept;
    for (const auto& server : servers)
        if (server.name.size() <= kMaxNbtString && server.address.size() <= kMaxNbtString) kept.push_back(&server);

    std::string out;
    put_name(out, kTagCompound, "");
    put_name(out, kTagList, "servers");
    out += static_cast<char>(kTagCompound);
    put_i32(out, static_cast<std::int32_t>(std::min<std::size_t>(kept.size(), INT32_MAX)));
    for (std::size_t i = 0; i < kept.size() && i < INT32_MAX; ++i) {
        put_name(out, kTagString, "name");
        put_u16(out, static_cast<std::uint16_t>(kept[i]->name.size()));
        out += kept[i]->name;
        put_name(out, kTagString, "ip");
        put_u16(out, static_cast<std::uint16_t>(kept[i]->address.size()));
        out += kept[i]->address;
        put_name(out, kTagByte, "acceptTextures");
        out += static_cast<char>(1);
        out += static_cast<char>(kTagEnd);
    }
    out += static_cast<char>(kTagEnd);
    return out;
}

void write_servers_dat(const std::string& install_path, const std::vector<models::ServerEntry>& servers) {
    (void)platform::write_file_atomic(join_path(install_path, "servers.dat"), servers_dat_bytes(servers));
}

}  // namespace ostrel::commands
