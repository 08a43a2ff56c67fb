// The real program in a real window under Xvfb, driven through WebKitWebDriver: the window, the
// bridge to the commands and plug-ins, events, the page's security policy, the single-instance
// hand-over, the tray over D-Bus and the drag band.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "config/app_config.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

using namespace ostrel::test;
using nlohmann::json;

namespace {

const std::string kLauncher = OSTREL_LAUNCHER_PATH;
const std::string kDragSource = OSTREL_DRAG_SOURCE_PATH;

// Checks here start processes or talk to the driver: poll gently, and wait long (a loaded machine).
template <typename F>
bool settles(F done) {
    return eventually(done, std::chrono::seconds(60), std::chrono::milliseconds(100));
}

// The Microsoft account host's token endpoint and the game services on `server`, with real
// answers; the environment that points the launcher at them.
Env serve_sign_in(FakeHttpServer& server) {
    auto real = [](const std::string& name) { return real_fixture("auth/" + name); };
    server.on("/oauth20_token.srf", Reply::json(real("msa-oauth-token.response.json")));
    server.on("/user/authenticate", Reply::json(real("xbl-user-authenticate.response.json")));
    server.on("/xsts/authorize", Reply::json(real("xsts-authorize.response.json")));
    server.on("/authentication/login_with_xbox", Reply::json(real("login_with_xbox.response.jsonc")));
    server.on("/minecraft/profile", Reply::json(real("minecraft-profile.response.json")));
    return {{"OSTREL_MS_OAUTH_URL", server.base_url()},
            {"OSTREL_XBL_USER_AUTH_URL", server.url("/user/authenticate")},
            {"OSTREL_XSTS_AUTHORIZE_URL", server.url("/xsts/authorize")},
            {"OSTREL_MC_LOGIN_URL", server.url("/authentication/login_with_xbox")},
            {"OSTREL_MC_PROFILE_URL", server.url("/minecraft/profile")}};
}

class Gui : public testing::Test {
protected:
    void SetUp() override {
        require_desktop(desktop_);
        if (desktop_ == nullptr) return;
        env_ = desktop_->env(home_.path());
    }
    void TearDown() override { expect_no_sanitizer_reports(home_.path()); }

    std::unique_ptr<WebDriver> drive(const Env& extra = {}) {
        Env env = env_;
        for (const auto& [k, v] : extra) env[k] = v;
        auto wd = std::make_unique<WebDriver>(kLauncher, std::vector<std::string>{"--automation"}, env);
        EXPECT_TRUE(wd->ok()) << wd->error();
        if (wd->ok()) {
            EXPECT_TRUE(settles([&] { return wd->execute("return !!window.__OSTREL__;") == true; }));
        }
        return wd;
    }

    std::vector<std::string> visible_windows() {
        auto out = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Ostrel Launcher$"}, env_);
        std::vector<std::string> ids;
        std::istringstream in(out);
        for (std::string id; in >> id;) ids.push_back(id);
        return ids;
    }

    // The tray's menu over dbusmenu: the bus name of the program's menu and its items.
    struct TrayMenu {
        std::string bus_name;
        std::vector<std::pair<int, std::string>> items;  // id, label
    };
    std::optional<TrayMenu> tray_menu() {
        const std::string path = "/org/ayatana/NotificationItem/com_ostrel_launcher/Menu";
        auto names = run_capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"},
                                 env_);
        std::regex unique("':1\\.[0-9]+'");
        for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
            std::string name = it->str().substr(1, it->str().size() - 2);
            // Only the launcher's own connections are asked (others may never answer).
            auto pid = run_capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                    "/org/freedesktop/DBus", "--method",
                                    "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
                                   env_);
            std::smatch number;
            if (!std::regex_search(pid, number, std::regex("uint32 ([0-9]+)"))) continue;
            std::error_code ec;
            auto exe = std::filesystem::read_symlink("/proc/" + number[1].str() + "/exe", ec);
            if (ec || exe != std::filesystem::path(kLauncher)) continue;
            int code = 0;
            auto layout = run_capture({"gdbus", "call", "--session", "--timeout", "1", "--dest", name, "--object-path", path, "--method",
                                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                                      env_, &code);
            if (code != 0) continue;
            TrayMenu menu{name, {}};
            std::regex item("\\(([0-9]+), \\{[^}]*'label': <'([^']*)'>");
            for (auto m = std::sregex_iterator(layout.begin(), layout.end(), item); m != std::sregex_iterator(); ++m)
                menu.items.emplace_back(std::stoi((*m)[1]), (*m)[2]);
            return menu;
        }
        return std::nullopt;
    }

    std::vector<std::string> tray_labels() {
        std::vector<std::string> labels;
        if (auto menu = tray_menu())
            for (const auto& [_, label] : menu->items) labels.push_back(label);
        return labels;
    }

    // Drags `uri` with a real pointer from a small window of another program (top left of the
    // screen) and drops it at (x, y); true once the drop target has taken the data.
    bool drop(const std::string& uri, int x, int y) {
        const std::string log = home_.path() + "/drag-source.log";
        std::filesystem::remove(log);
        Child source({kDragSource, uri, "10", "10"}, env_, log);
        auto said = [&](const std::string& word) {
            std::istringstream in(std::filesystem::exists(log) ? read_file(log) : "");
            for (std::string line; std::getline(in, line);)
                if (line == word) return true;
            return false;
        };
        if (!settles([&] { return said("ready"); })) return false;
        auto xdo = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "xdotool");
            run_capture(args, env_);
        };
        xdo({"mousemove", "60", "60"});
        xdo({"mousedown", "1"});
        for (int step = 1; step <= 20; ++step)
            xdo({"mousemove", std::to_string(60 + (x - 60) * step / 20), std::to_string(60 + (y - 60) * step / 20)});
        xdo({"mouseup", "1"});
        return settles([&] { return said("data") && said("end"); });
    }

    // Makes `program` (a script that appends "<name> <argument>" to handled.txt) the system's
    // default handler of `types`.
    void install_handler(const std::string& name, const std::vector<std::string>& types) {
        const std::string script = home_.path() + "/" + name + ".sh";
        write_file(script, "#!/bin/sh\necho \"" + name + " $1\" >> '" + handled_path() + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::string mime;
        for (const auto& t : types) mime += t + ";";
        std::filesystem::create_directories(home_.path() + "/data/applications");
        write_file(home_.path() + "/data/applications/ostrel-test-" + name + ".desktop",
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + script + " %u\nMimeType=" + mime + "\n");
        const std::string list = home_.path() + "/config/mimeapps.list";
        std::string text = std::filesystem::exists(list) ? read_file(list) : "[Default Applications]\n";
        for (const auto& t : types) text += t + "=ostrel-test-" + name + ".desktop\n";
        write_file(list, text);
    }
    std::string handled_path() const { return home_.path() + "/handled.txt"; }
    std::vector<std::string> handled() {
        std::vector<std::string> out;
        std::istringstream in(std::filesystem::exists(handled_path()) ? read_file(handled_path()) : "");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    Desktop* desktop_ = nullptr;
    TempDir home_;
    Env env_;
};

// The policy the page's HTML must carry: the configured one with a hash source for every script
// of the embedded page, in the byte order of their paths.
std::string expected_policy() {
    const std::filesystem::path dist = OSTREL_PAGE_DIST_DIR;
    std::vector<std::string> scripts;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dist))
        if (e.is_regular_file() && e.path().extension() == ".js")
            scripts.push_back("/" + std::filesystem::relative(e.path(), dist).generic_string());
    std::sort(scripts.begin(), scripts.end());
    std::vector<std::string> hashes;
    for (const auto& s : scripts) {
        auto bytes = ostrel::platform::read_whole_file(dist.string() + s);
        std::string hex = ostrel::platform::sha256_hex(*bytes), raw;
        for (std::size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        hashes.push_back("'sha256-" + ostrel::platform::base64_encode(raw) + "'");
    }
    auto context = ostrel::config::build_app_context(ostrel::config::EmbeddedAssets());
    return ostrel::config::policy_text(context.config.security_policy, hashes);
}

// The launch's bridge token, read from the memory of the launcher `pid` where the bridge script it
// gives its web view declares it (the test is the launcher's ancestor, so it may read it). Only
// anonymous memory is read: not the files' mappings, nor a sanitizer's shadow (huge and empty).
// Empty when it is not found.
std::string bridge_token_in_memory(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return {};
    const std::string_view marker = "const token = \"";
    const std::size_t span = marker.size() + 49;  // with 48 hex digits and the closing quote
    std::vector<char> buffer(std::size_t{1} << 20);
    std::string token;
    std::ifstream maps(proc + "/maps");
    for (std::string line; token.empty() && std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &name_at) != 3) continue;
        const std::string name = line.substr(static_cast<std::size_t>(name_at));
        const bool anonymous = name.empty() || name == "[heap]" || name.starts_with("[anon");
        if (perms[0] != 'r' || !anonymous || end - start > (1UL << 30)) continue;
        for (unsigned long at = start; token.empty() && at < end;) {
            const ssize_t n = ::pread(mem, buffer.data(), std::min<unsigned long>(buffer.size(), end - at), static_cast<off_t>(at));
            if (n <= 0) break;
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            for (auto hit = piece.find(marker); hit != std::string_view::npos && token.empty(); hit = piece.find(marker, hit + 1)) {
                const auto value = piece.substr(hit + marker.size(), 49);
                if (value.size() == 49 && value.find_first_not_of("0123456789abcdef") == 48 && value.back() == '"')
                    token = value.substr(0, 48);
            }
            // The next piece overlaps this one, so that no declaration is cut in two.
            const auto read = static_cast<unsigned long>(n);
            at += at + read < end && read > span ? read - span : read;
        }
    }
    ::close(mem);
    return token;
}

// `text` with its percent escapes (%6A) and JavaScript escapes (\u006a, \x6a) of the first 256 code
// points decoded (in UTF-8) and its ASCII letters in lower case.
std::string plain(std::string_view text) {
    auto hex_value = [&](std::size_t at, std::size_t digits) {
        if (at + digits > text.size()) return -1;
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
            value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        }
        return value;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        int code = -1;
        std::size_t length = 1;
        if (text[i] == '%') {
            code = hex_value(i + 1, 2);
            length = 3;
        } else if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'x')) {
            length = text[i + 1] == 'u' ? 6 : 4;
            code = hex_value(i + 2, length - 2);
        }
        if (code < 0 || code > 255) {
            code = static_cast<unsigned char>(text[i]);
            length = 1;
        }
        if (code < 0x80 || length == 1) {
            out.push_back(static_cast<char>(std::tolower(code)));
        } else {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        i += length;
    }
    return out;
}

// Where the 24-byte token `hex` shows in `texts` (empty: nowhere), in any form a page could come by
// it: its hex digits in either case, its bytes as they are, in base64 or base64url, the hex text
// in base64 or base64url, each of these percent-encoded or escaped character by character, whole
// or in pieces of 12 characters, within one text or across two.
std::string token_sightings(const std::string& hex, const std::vector<std::string>& texts) {
    std::string bytes, bytes_as_text;
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    for (char c : bytes) {  // each byte as the code point a page's string would hold, in UTF-8
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            bytes_as_text.push_back(c);
        } else {
            bytes_as_text.push_back(static_cast<char>(0xC0 | (b >> 6)));
            bytes_as_text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    auto url_safe = [](std::string text) {
        std::replace(text.begin(), text.end(), '+', '-');
        std::replace(text.begin(), text.end(), '/', '_');
        text.erase(std::remove(text.begin(), text.end(), '='), text.end());
        return text;
    };
    using ostrel::platform::base64_encode;
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"hex", hex},
        {"bytes", bytes_as_text},
        {"base64", base64_encode(bytes)},
        {"base64url", url_safe(base64_encode(bytes))},
        {"base64 of the hex", base64_encode(hex)},
        {"base64url of the hex", url_safe(base64_encode(hex))}};
    std::vector<std::string> plain_texts;
    std::string all;
    for (const auto& t : texts) all += plain_texts.emplace_back(plain(t));
    constexpr std::size_t kPiece = 12;
    std::string sightings;
    for (const auto& [name, form] : forms) {
        std::string lower;
        for (char c : form) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        for (std::size_t at = 0; at + kPiece <= lower.size(); ++at) {
            const std::string piece = lower.substr(at, kPiece);
            if (all.find(piece) == std::string::npos) continue;
            std::string where = "across two texts";
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (plain_texts[i].find(piece) == std::string::npos) continue;
                where = "in: " + texts[i].substr(0, 300);
                break;
            }
            sightings += name + " (\"" + piece + "\" " + where + ")\n";
            break;
        }
    }
    return sightings;
}
}  // namespace

TEST_F(Gui, WindowBridgeAndPolicy) {
    auto wd = drive();
    ASSERT_TRUE(wd->ok());

    // One frameless 1100 x 680 window, centred on the 1920 x 1080 screen, titled "Ostrel Launcher".
    auto rect = wd->get("/window/rect");
    EXPECT_EQ(rect["width"], 1100) << rect;
    EXPECT_EQ(rect["height"], 680) << rect;
    EXPECT_EQ(rect["x"], 410) << rect;
    EXPECT_EQ(rect["y"], 200) << rect;
    EXPECT_EQ(visible_windows().size(), 1u);
    EXPECT_EQ(wd->invoke("plugin:window|title"), json({{"ok", "Ostrel Launcher"}}));
    EXPECT_EQ(wd->invoke("plugin:window|is_decorated"), json({{"ok", false}}));
    EXPECT_EQ(wd->invoke("plugin:window|is_resizable"), json({{"ok", false}}));
    EXPECT_EQ(wd->invoke("plugin:app|version"), json({{"ok", "2.1.0"}}));

    // The program's own commands and what the page gets for refused or unknown names.
    EXPECT_EQ(wd->invoke("get_path_separator"), json({{"ok", "/"}}));
    EXPECT_EQ(wd->invoke("update_tray_menu", {{"showLabel", "S"}}),
              json({{"err", "invalid args `quitLabel` for command `update_tray_menu`: "
                            "command update_tray_menu missing required key quitLabel"}}));
    EXPECT_EQ(wd->invoke("get_path_separator_"), json({{"err", "Command get_path_separator_ not found"}}));
    for (std::string refused : {"plugin:window|set_size", "plugin:opener|open_path", "plugin:fs|read_file"})
        EXPECT_EQ(wd->invoke(refused), json({{"err", "Command " + refused + " not allowed by ACL"}}));
    EXPECT_EQ(wd->invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
              json({{"err", "Not allowed to open url file:///etc/passwd"}}));
    EXPECT_EQ(wd->invoke("plugin:menu|new"), json({{"err", "plugin:menu|new is not available in this shell"}}));

    // A message without the launch's token (any frame could post one) is refused.
    auto forged = wd->execute_async(
        "const done = arguments[0];"
        "window.webkit.messageHandlers.rpc.postMessage(JSON.stringify({token: 'guess', name: 'get_path_separator', args: {}}))"
        ".then(v => done('answered'), e => done(e.message));");
    EXPECT_EQ(forged, "refused");

    // The page shell's policy: the page may not connect to its own origin, and the refusal names
    // the policy in force, which holds the six directives with the scripts' hash sources.
    auto violation = wd->execute_async(
        "const done = arguments[0];"
        "document.addEventListener('securitypolicyviolation',"
        "  e => done({directive: e.effectiveDirective, policy: e.originalPolicy}), {once: true});"
        "fetch('/index.html').catch(() => {});");
    EXPECT_EQ(violation["directive"], "connect-src") << violation;
    EXPECT_EQ(violation["policy"], expected_policy());
    // Paths that are no file get the page shell (here in a frame, which the policy admits).
    EXPECT_EQ(wd->execute_async("const done = arguments[0];"
                                "const f = document.createElement('iframe');"
                                "const first = d => d.body.firstElementChild && d.body.firstElementChild.id;"
                                "f.onload = () => done(!!first(document) && first(f.contentDocument) === first(document));"
                                "f.src = '/some/client/route'; document.body.appendChild(f);"),
              true);

    // An event emitted by a command's task reaches the page.
    FakeHttpServer server;
    const std::string body(300000, 'o');
    server.on("/file.bin", Reply::bytes(body));
    wd->execute("window.__seen = []; window.__OSTREL__.listen('download-progress', p => window.__seen.push(p));");
    const std::string dest = home_.path() + "/file.bin";
    EXPECT_EQ(wd->invoke("start_download", {{"gameId", "g1"}, {"url", server.url("/file.bin")}, {"dest", dest}}),
              json({{"ok", nullptr}}));
    json seen;
    EXPECT_TRUE(settles([&] {
        seen = wd->execute("return window.__seen;");
        return seen.is_array() && !seen.empty() && seen.back()["downloaded"] == body.size();
    })) << seen;
    EXPECT_EQ(seen.back(), json({{"game_id", "g1"}, {"downloaded", body.size()}, {"total", body.size()}}));
    EXPECT_EQ(read_file(dest).size(), body.size());

    // A screenshot of the window, kept for people to look at.
    auto png = wd->screenshot_png();
    ASSERT_FALSE(png.empty()) << wd->error();
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::filesystem::create_directories(OSTREL_GUI_ARTIFACTS);
    write_file(std::string(OSTREL_GUI_ARTIFACTS) + "/main-window.png", png);
}

TEST_F(Gui, LinksAndUrlsOpenInTheSystemHandler) {
    // The system's https/mailto handler is a script that records what it was given.
    const std::string opened = home_.path() + "/opened.txt";
    const std::string handler = home_.path() + "/browser.sh";
    write_file(handler, "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home_.path() + "/data/applications");
    write_file(home_.path() + "/data/applications/ostrel-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + handler +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n");
    write_file(home_.path() + "/config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=ostrel-test-browser.desktop\n"
               "x-scheme-handler/mailto=ostrel-test-browser.desktop\n");
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(std::filesystem::exists(opened) ? read_file(opened) : "");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };

    EXPECT_EQ(wd->invoke("plugin:opener|open_url", {{"url", "https://ostrel.example/news?id=1"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(settles([&] { return lines() == std::vector<std::string>{"https://ostrel.example/news?id=1"}; }));

    // A link for a new window goes to the handler; a file: link never does.
    wd->execute("document.body.insertAdjacentHTML('beforeend',"
                "'<a id=\"file\" href=\"file:///etc/hostname\" target=\"_blank\" style=\"position:fixed;left:300px;top:300px\">f</a>"
                "<a id=\"ext\" href=\"mailto:help@ostrel.example\" target=\"_blank\" style=\"position:fixed;left:300px;top:400px\">x</a>');");
    for (std::string id : {"file", "ext"}) {
        auto element = wd->post("/element", {{"using", "css selector"}, {"value", "#" + id}});
        ASSERT_TRUE(element.is_object()) << element;
        wd->post("/element/" + element.begin().value().get<std::string>() + "/click", json::object());
    }
    EXPECT_TRUE(settles([&] { return lines().size() == 2; }));
    EXPECT_EQ(lines().back(), "mailto:help@ostrel.example");
    EXPECT_EQ(wd->execute("return location.href;"), "app://localhost/index.html");
}

TEST_F(Gui, NativeMessageAndConfirmationBoxes) {
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    // The boxes are native windows: a person (here xdotool) answers them while the page waits.
    // A box that does not show, or does not close, fails the test and ends the program, so the
    // call waiting on it returns at once.
    auto dismiss = [&](const std::string& title) {
        return std::thread([this, title, &wd] {
            auto find = [&] { return run_capture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, env_); };
            std::string id;
            if (!settles([&] { return !(id = find()).empty(); })) {
                ADD_FAILURE() << "no box titled \"" << title << "\" showed";
                wd->abandon();
                return;
            }
            id = id.substr(0, id.find('\n'));
            // Keys typed through XTEST reach the focused window (synthetic events would not).
            run_capture({"xdotool", "windowfocus", "--sync", id}, env_);
            run_capture({"xdotool", "key", "Escape"}, env_);
            if (!settles([&] { return find().empty(); })) {
                ADD_FAILURE() << "the box titled \"" << title << "\" did not close on Escape";
                wd->abandon();
            }
        });
    };
    auto helper = dismiss("Notice");
    EXPECT_EQ(wd->invoke("plugin:dialog|message", {{"message", "Saved"}, {"title", "Notice"}}), json({{"ok", nullptr}}));
    helper.join();
    ASSERT_FALSE(HasFailure());
    helper = dismiss("Question");
    EXPECT_EQ(wd->invoke("plugin:dialog|confirm", {{"message", "Quit now?"}, {"title", "Question"}}), json({{"ok", false}}));
    helper.join();
    EXPECT_EQ(wd->invoke("plugin:dialog|message", json::object()),
              json({{"err", "invalid args `message` for command `plugin:dialog|message`: "
                            "command plugin:dialog|message missing required key message"}}));
}

TEST_F(Gui, SignInWindowCatchesTheRedirect) {
    // The Microsoft account host and the game services on one local server with real answers; the
    // authorize page sends the browser straight on to the redirect page, as after a login.
    FakeHttpServer server;
    std::string outcome = "?code=M.C507_BAY.2%2Fcode&state=1";
    server.on("/oauth20_authorize.srf", [&](const RecordedRequest&) { return Reply::redirect("/oauth20_desktop.srf" + outcome); });
    // The redirect page tells when it is ever shown.
    server.on("/oauth20_desktop.srf",
              Reply::text("<html><body><script>fetch('/shown');</script></body></html>").with_content_type("text/html"));
    auto wd = drive(serve_sign_in(server));
    ASSERT_TRUE(wd->ok());

    auto signed_in = wd->invoke("ms_auth_start");
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in;
    EXPECT_EQ(signed_in["ok"]["username"], "Color_yr");
    EXPECT_TRUE(settles([&] { return visible_windows().size() == 1; }));  // the login window closed

    // An error in the redirect: its text, and the login window stays until the player closes it.
    outcome = "?error=access_denied&error_description=The+user+has+denied+access.";
    EXPECT_EQ(wd->invoke("ms_auth_start"), json({{"err", "Auth error: The user has denied access."}}));
    EXPECT_EQ(visible_windows().size(), 2u);
    EXPECT_EQ(wd->invoke("ms_auth_start"),
              json({{"err", "Failed to create auth window: a window with label `ms-auth` already exists"}}));
    EXPECT_EQ(server.request_count("/shown"), 0u);
}

TEST_F(Gui, SecondStartShowsTheFirstWindowAndExits) {
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    ASSERT_EQ(wd->invoke("plugin:window|hide"), json({{"ok", nullptr}}));
    EXPECT_TRUE(settles([&] { return visible_windows().empty(); }));

    Child second({kLauncher, "--whatever", "x|y"}, env_);
    EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(settles([&] { return visible_windows().size() == 1; }));
    EXPECT_EQ(wd->invoke("plugin:window|is_visible"), json({{"ok", true}}));
}

TEST_F(Gui, TrayLabelsFollowUpdateTrayMenu) {
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    // The page relabels the tray in its own language as it starts; the menu has its two items.
    EXPECT_TRUE(settles([&] { return tray_labels().size() == 2; })) << testing::PrintToString(tray_labels());
    EXPECT_EQ(wd->invoke("update_tray_menu", {{"showLabel", "顯示視窗"}, {"quitLabel", "結束"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(settles([&] { return tray_labels() == std::vector<std::string>{"顯示視窗", "結束"}; }))
        << testing::PrintToString(tray_labels());

    // "Show" (relabelled) brings a hidden window back.
    ASSERT_EQ(wd->invoke("plugin:window|hide"), json({{"ok", nullptr}}));
    EXPECT_TRUE(settles([&] { return visible_windows().empty(); }));
    auto menu = tray_menu();
    ASSERT_TRUE(menu.has_value());
    run_capture({"gdbus", "call", "--session", "--dest", menu->bus_name, "--object-path",
                 "/org/ayatana/NotificationItem/com_ostrel_launcher/Menu", "--method", "com.canonical.dbusmenu.Event", "--",
                 std::to_string(menu->items.at(0).first), "clicked", "<0>", "0"},
                env_);
    EXPECT_TRUE(settles([&] { return visible_windows().size() == 1; }));
}

TEST_F(Gui, QuitFromTheTrayEndsWithStatusZero) {
    Child launcher({kLauncher}, env_, home_.path() + "/launcher.log");
    std::optional<TrayMenu> menu;
    // The second item is "Quit" (or the page's word for it, once the page has relabelled it).
    ASSERT_TRUE(settles([&] { return (menu = tray_menu()).has_value() && menu->items.size() == 2; }));
    run_capture({"gdbus", "call", "--session", "--dest", menu->bus_name, "--object-path",
                 "/org/ayatana/NotificationItem/com_ostrel_launcher/Menu", "--method", "com.canonical.dbusmenu.Event", "--",
                 std::to_string(menu->items.at(1).first), "clicked", "<0>", "0"},
                env_);
    EXPECT_EQ(launcher.wait(std::chrono::seconds(60)), 0) << read_file(home_.path() + "/launcher.log");
}

TEST_F(Gui, DragBandMovesTheWindow) {
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    auto before = wd->get("/window/rect");
    const int x = before["x"], y = before["y"];
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        run_capture(args, env_);
    };
    // Outside the band (left margin) nothing moves; inside it the window follows the pointer.
    xdo({"mousemove", std::to_string(x + 40), std::to_string(y + 20)});
    xdo({"mousedown", "1"});
    xdo({"mousemove", std::to_string(x + 140), std::to_string(y + 120)});
    xdo({"mouseup", "1"});
    auto same = wd->get("/window/rect");
    EXPECT_EQ(same["x"], x);
    EXPECT_EQ(same["y"], y);

    xdo({"mousemove", std::to_string(x + 400), std::to_string(y + 20)});
    xdo({"mousedown", "1"});
    for (int step = 1; step <= 10; ++step)
        xdo({"mousemove", std::to_string(x + 400 + step * 10), std::to_string(y + 20 + step * 10)});
    xdo({"mouseup", "1"});
    json moved;
    EXPECT_TRUE(settles([&] {
        moved = wd->get("/window/rect");
        return moved["x"] == x + 100 && moved["y"] == y + 100;
    })) << moved;
}

TEST_F(Gui, MainWindowKeepsItsOwnPage) {
    // Whatever reaches this server was loaded by the main window.
    FakeHttpServer server;
    server.on_prefix("/", Reply::text("<html><body><h1>somebody else's page</h1></body></html>").with_content_type("text/html"));
    const std::string lure = home_.path() + "/lure.html";
    write_file(lure, "<html><body><h1>a file</h1></body></html>");
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    const json page = "app://localhost/index.html";
    auto left_the_page = [&] {
        return server.total_requests() > 0 || wd->execute("return location.href;") != page;
    };

    // The page itself: a form posted to an outside address, and an outside address assigned to location.
    wd->execute("const f = document.createElement('form'); f.method = 'post'; f.action = arguments[0];"
                "f.innerHTML = '<input name=\"a\" value=\"b\">'; document.body.appendChild(f); f.submit();",
                {server.url("/posted")});
    wd->execute("location = arguments[0];", {server.url("/assigned")});

    // Another program's link and a file, dragged with the pointer and dropped on the window.
    auto rect = wd->get("/window/rect");
    const int x = rect["x"].get<int>() + 550, y = rect["y"].get<int>() + 340;
    for (const std::string& uri : {server.url("/dropped"), "file://" + lure}) {
        ASSERT_TRUE(drop(uri, x, y)) << uri;
    }
    EXPECT_FALSE(eventually(left_the_page, std::chrono::seconds(3), std::chrono::milliseconds(100)));
    EXPECT_EQ(server.total_requests(), 0u);
    EXPECT_EQ(wd->execute("return location.href;"), page);
    EXPECT_EQ(wd->invoke("get_path_separator"), json({{"ok", "/"}}));
}

TEST_F(Gui, NoScriptCanReadTheBridgeToken) {
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    // The test knows the launch's token, and the bridge takes it.
    const auto programs = wd->programs();
    ASSERT_EQ(programs.size(), 1u);
    const std::string token = bridge_token_in_memory(programs[0]);
    ASSERT_EQ(token.size(), 48u) << "no bridge token found in the memory of the launcher (" << programs[0]
                                 << "): the test must be allowed to read /proc/PID/mem of its descendants";
    EXPECT_EQ(wd->execute_async(
                  "const done = arguments[1];"
                  "window.webkit.messageHandlers.rpc.postMessage(JSON.stringify({token: arguments[0], name: 'get_path_separator', args: {}}))"
                  ".then(v => done('answered'), e => done(e.message));",
                  {token}),
              "answered");

    // While the bridge answers a call and a refusal, the page's scripts hook what it could consult
    // (every toJSON, a `token` setter on every object, JSON, join and concat, the message handler)
    // and keep what they are shown.
    auto seen = wd->execute_async(R"(
      const done = arguments[0];
      const seen = [], undo = [];
      const hook = (object, name, make) => {
        const had = Object.getOwnPropertyDescriptor(object, name);
        Object.defineProperty(object, name, {configurable: true, writable: true, value: make(object[name])});
        undo.push(() => had ? Object.defineProperty(object, name, had) : delete object[name]);
      };
      for (const p of [Object.prototype, Array.prototype, String.prototype])
        hook(p, 'toJSON', () => function () { seen.push(this); return this.valueOf(); });
      Object.defineProperty(Object.prototype, 'token', {configurable: true, get() { return undefined; }, set(v) {
        seen.push(v); Object.defineProperty(this, 'token', {value: v, writable: true, enumerable: true, configurable: true}); }});
      undo.push(() => delete Object.prototype.token);
      const watch = f => function (...a) { const r = f.apply(this, a); seen.push(this, ...a, r); return r; };
      hook(JSON, 'stringify', watch);
      hook(JSON, 'parse', watch);
      hook(Array.prototype, 'join', watch);
      hook(String.prototype, 'concat', watch);
      hook(window.webkit.messageHandlers.rpc, 'postMessage', watch);
      const finish = () => {
        for (const u of undo.reverse()) u();
        done(seen.map(v => { try { return typeof v === 'string' ? v : String(JSON.stringify(v)); } catch (e) { return String(v); } }));
      };
      window.__OSTREL__.invoke('get_path_separator', {list: [1], text: 'x'})
        .then(() => window.__OSTREL__.invoke('no_such_command')).then(finish, finish);)");
    ASSERT_TRUE(seen.is_array()) << seen;
    // Then everything else a script can read: the document, its storage and cookies, the bridge's
    // own source text, every property of the window.
    auto readable = wd->execute(R"(
      const texts = [document.documentElement.outerHTML, document.cookie, location.href, window.name, String(history.state)];
      for (const store of [localStorage, sessionStorage])
        for (let i = 0; i < store.length; ++i) texts.push(store.key(i), store.getItem(store.key(i)));
      const source = Function.prototype.toString;
      for (const f of [window.__OSTREL__.invoke, window.__OSTREL__.listen, window.__OSTREL_EVENT__]) texts.push(source.call(f));
      for (const name of Object.getOwnPropertyNames(window)) {
        texts.push(name);
        try {
          const v = window[name];
          texts.push(typeof v === 'function' ? source.call(v) : typeof v === 'string' ? v : String(JSON.stringify(v)));
        } catch (e) {}
      }
      texts.push(...performance.getEntries().map(e => e.name));
      return texts;)");
    ASSERT_TRUE(readable.is_array()) << readable;
    std::vector<std::string> texts;
    for (const auto* part : {&seen, &readable})
        for (const auto& t : *part) texts.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    EXPECT_EQ(token_sightings(token, texts), "");
}

TEST_F(Gui, PageMessagesAreBounded) {
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    // Larger than the bridge takes: refused before it is read.
    auto big = wd->execute_async(
        "const done = arguments[0];"
        "window.webkit.messageHandlers.rpc.postMessage('x'.repeat(64 << 20)).then(v => done('answered'), e => done(e.message));");
    EXPECT_EQ(big, "the message is larger than 1048576 bytes");
    // Arguments nested deeper than the reader goes: refused, and the launcher carries on.
    // (The page's own JSON.stringify gives up somewhere below 100,000 levels.)
    auto nested = [&](int depth) {
        return wd->execute_async(
            "const done = arguments[1];"
            "let v = 0; for (let i = 0; i < arguments[0]; ++i) v = [v];"
            "window.__OSTREL__.invoke('kill_game', {pid: v}).then(r => done({ok: r}), e => done({err: e}));",
            {depth});
    };
    auto deep = nested(5000);
    EXPECT_TRUE(deep.contains("err") && deep["err"].get<std::string>().starts_with("the message is not valid: recursion limit exceeded"))
        << deep;
    EXPECT_EQ(nested(3)["err"], "invalid args `pid` for command `kill_game`: invalid type: sequence, expected u32");
    EXPECT_EQ(wd->invoke("get_path_separator"), json({{"ok", "/"}}));
}

TEST_F(Gui, OnlyTheSignInWindowsTopFrameEndsTheSignIn) {
    // A hostile authorize page: it looks for the launcher's bridge, then puts the redirect address
    // with a code of its own into a frame, and only after that sends its top frame on.
    FakeHttpServer server;
    server.on("/oauth20_authorize.srf", Reply::text(R"(<html><body><script>
        const rpc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.rpc;
        fetch('/report?bridge=' + (typeof window.__OSTREL__) + '&handler=' + (rpc ? 'present' : 'absent'));
        let gone = false;
        const go = () => { if (!gone) { gone = true; location = '/oauth20_desktop.srf?code=TOP'; } };
        const frame = document.createElement('iframe');
        frame.onload = () => setTimeout(go, 500);
        setTimeout(go, 4000);
        frame.src = '/oauth20_desktop.srf?code=FRAMED';
        document.body.appendChild(frame);
    </script></body></html>)").with_content_type("text/html"));
    server.on("/report", Reply::text("ok"));
    server.on("/oauth20_desktop.srf", Reply::text("the redirect page").with_content_type("text/html"));
    auto wd = drive(serve_sign_in(server));
    ASSERT_TRUE(wd->ok());

    auto signed_in = wd->invoke("ms_auth_start");
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in;
    auto exchange = server.last_request("/oauth20_token.srf");
    ASSERT_TRUE(exchange.has_value());
    EXPECT_NE(exchange->body.find("code=TOP"), std::string::npos) << exchange->body;
    EXPECT_EQ(server.request_count("/oauth20_token.srf"), 1u);
    auto report = server.last_request("/report");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->query, "bridge=undefined&handler=absent");
}

TEST_F(Gui, TrayTroubleNeverStopsStartUp) {
    // Without XDG_RUNTIME_DIR the fallback folder under the temporary folder was made first by
    // another user.
    TempDir tmp;
    const std::string taken = tmp.path() + "/com.ostrel.launcher-" + std::to_string(::getuid());
    std::filesystem::create_directory(taken);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    ::chmod(taken.c_str(), 0700);
    Env env = env_;
    env["XDG_RUNTIME_DIR"] = "";
    env["TMPDIR"] = tmp.path();
    {
        Child launcher({kLauncher}, env, home_.path() + "/taken.log");
        EXPECT_TRUE(settles([&] { return visible_windows().size() == 1; })) << read_file(home_.path() + "/taken.log");
        std::optional<TrayMenu> menu;
        EXPECT_TRUE(settles([&] { return (menu = tray_menu()).has_value() && menu->items.size() == 2; }))
            << read_file(home_.path() + "/taken.log");
        EXPECT_FALSE(launcher.wait(std::chrono::milliseconds(0)).has_value());
        launcher.terminate();
    }
    EXPECT_TRUE(settles([&] { return visible_windows().empty(); }));

    // A tray that cannot be made (its icon cannot be written) is reported, and the window comes.
    std::filesystem::remove_all(home_.path() + "/data/icons");
    write_file(home_.path() + "/data/icons", "not a folder");
    Child launcher({kLauncher}, env_, home_.path() + "/no-tray.log");
    EXPECT_TRUE(settles([&] { return visible_windows().size() == 1; })) << read_file(home_.path() + "/no-tray.log");
    EXPECT_TRUE(settles([&] {
        return read_file(home_.path() + "/no-tray.log").find("the tray icon is not available: ") != std::string::npos;
    }));
    EXPECT_FALSE(launcher.wait(std::chrono::milliseconds(0)).has_value()) << read_file(home_.path() + "/no-tray.log");
}

TEST_F(Gui, TricklingSecondStartDoesNotHoldTheWindow) {
    auto wd = drive();
    ASSERT_TRUE(wd->ok());
    // A client of the single-instance socket that sends one byte now and then and never ends its
    // message; when it is dropped it calls again.
    const std::string socket_path = home_.path() + "/run/com.ostrel.launcher.sock";
    std::atomic<bool> stop{false}, trickling{false};
    std::thread client([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop && std::chrono::steady_clock::now() < until) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                while (!stop && std::chrono::steady_clock::now() < until && ::send(fd, "/", 1, MSG_NOSIGNAL) == 1) {
                    trickling = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        trickling = false;
    });
    ASSERT_TRUE(settles([&] { return trickling.load(); }));
    // While it trickles, a command is answered within 0.2 s (some try on a loaded machine will be).
    std::chrono::steady_clock::duration best = std::chrono::hours(1);
    const bool answers = eventually(
        [&] {
            const auto start = std::chrono::steady_clock::now();
            const bool ok = wd->invoke("get_path_separator") == json({{"ok", "/"}});
            const auto took = std::chrono::steady_clock::now() - start;
            if (!trickling) return false;
            best = std::min(best, took);
            return ok && took < std::chrono::milliseconds(200);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    stop = true;
    client.join();
    EXPECT_TRUE(answers) << "fastest answer: " << std::chrono::duration_cast<std::chrono::milliseconds>(best).count()
                         << " ms";
    // A real second start is still handed over.
    ASSERT_EQ(wd->invoke("plugin:window|hide"), json({{"ok", nullptr}}));
    Child second({kLauncher}, env_);
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(settles([&] { return visible_windows().size() == 1; }));
}

TEST_F(Gui, OpenerHandsOnlyFoldersAndWellFormedUrls) {
    install_handler("files", {"inode/directory"});
    install_handler("runner", {"application/x-shellscript", "text/html", "application/x-java-archive"});
    install_handler("browser", {"x-scheme-handler/http", "x-scheme-handler/https"});
    const std::string downloads = home_.path() + "/Downloads";
    std::filesystem::create_directories(downloads);
    write_file(downloads + "/run-me.sh", "#!/bin/sh\necho hello\n");
    auto wd = drive();
    ASSERT_TRUE(wd->ok());

    // A path whose folder is a file is refused; a file's folder goes to the file manager.
    auto refused = wd->invoke("plugin:opener|reveal_item_in_dir", {{"paths", {downloads + "/run-me.sh/x"}}});
    EXPECT_EQ(refused, json({{"err", downloads + "/run-me.sh is not a folder"}}));
    EXPECT_EQ(wd->invoke("plugin:opener|reveal_item_in_dir", {{"paths", {downloads + "/run-me.sh"}}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(settles([&] { return !handled().empty(); }));

    // URLs with control characters, and http(s) URLs without a host, are refused.
    for (std::string url : {"https://ostrel.example/a\nb", "https://ostrel.example/\tx", "https://ostrel.example/\xc2\x85",
                            "http:///etc/passwd", "https:x", "http://:80/"}) {
        auto r = wd->invoke("plugin:opener|open_url", {{"url", url}});
        EXPECT_TRUE(r.contains("err") && r["err"].get<std::string>().starts_with("Not allowed to open url ")) << url << r;
    }
    EXPECT_EQ(wd->invoke("plugin:opener|open_url", {{"url", "https://ostrel.example/ok"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(settles([&] { return handled().size() == 2; }));
    EXPECT_EQ(handled(), (std::vector<std::string>{"files " + downloads, "browser https://ostrel.example/ok"}));
}
