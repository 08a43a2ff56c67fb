// The launcher's real window, driven through WebKitWebDriver under Xvfb against the demo
// services: the catalogue shows, Play walks the whole road (sign-in, Java, game, sync, launch),
// a failing step shows its text with Retry and Retry finishes the road, the game runs and exits,
// and a restart remembers the account and the installed game. Screenshots of the main screens
// land in the build folder (gui-screenshots/).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "page_window.hpp"
#include "platform/gtk/desktop.hpp"
#include "platform/page_process.hpp"
#include "support/fake_http_server.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ostrel::test::PageWindowTest;
using ostrel::test::kShots;

TEST_F(PageWindowTest, ShowsTheCatalogueNewsAndSettingsAndFollowsTheChosenLanguage) {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->error();
    EXPECT_EQ(text_of(*s, "#game-name"), "Sky Islands");
    EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('img')].some(i => i.complete && i.naturalWidth > 0);", 60s))
        << "no picture drawn";
    EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.card').length === 2;"));
    EXPECT_EQ(text_of(*s, "#bell .badge"), "2");
    // Automatic update is on: the newer version is downloaded and offered for a restart.
    EXPECT_TRUE(s->wait_for("return document.querySelector('#update-banner button')?.textContent === 'Restart to update';", 30s))
        << text_of(*s, "#update-banner");

    // The second game, its two modes and its whitelist mark.
    s->click("[data-game=fabric-frontier]");
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[role=tab]').length === 2;"));
    EXPECT_EQ(text_of(*s, ".whitelist"), "Whitelist required");
    EXPECT_TRUE(s->wait_for(exists("#play:not([disabled])")));

    // Notifications: opening the bell reads them.
    s->click("#bell");
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.notif').length === 2;"));
    EXPECT_FALSE(s->execute("return !!document.querySelector('#bell .badge');").get<bool>());
    shot(*s, "01-catalogue");
    s->click("#bell");

    // Settings: choose Japanese and save; the page and the saved state follow.
    s->click("#open-settings");
    ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === true;"));
    EXPECT_EQ(s->execute("return document.querySelector('#set-api').value;"), services->base_url() + "/api");
    s->execute("const sel = document.querySelector('#set-lang'); sel.value = 'ja';"
               "sel.dispatchEvent(new Event('change', {bubbles: true}));");
    shot(*s, "02-settings");
    s->click("#settings-save");
    ASSERT_TRUE(s->wait_for("return document.documentElement.lang === 'ja';"));
    EXPECT_TRUE(s->wait_for("return document.querySelector('#game-name')?.textContent === 'ファブリック・フロンティア';"));
    EXPECT_TRUE(s->wait_for(
        "return document.querySelector('#play')?.textContent === 'プレイ';"));
    ostrel::test::eventually([&] { return json::parse(ostrel::test::read_file(state_file))["settings"]["language"] == "ja"; },
                             60s, 100ms);
    EXPECT_EQ(json::parse(ostrel::test::read_file(state_file))["settings"]["language"], "ja");
    shot(*s, "03-japanese");
}

TEST_F(PageWindowTest, PlaysTheWholeRoadRetriesAFailedStepAndRemembersItAfterARestart) {
    ASSERT_EQ(missing_road_commands(), "") << "commands of the road are not registered";
    {
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->error();
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << "no version to play";

        // The version's file manifest fails once: the road stops at the sync with the text.
        services->fail("/api/versions/101/manifest", 1);
        s->click("#play");
        ASSERT_TRUE(s->wait_for(exists("#play-failure"), 120s)) << text_of(*s, ".play-area");
        s->click("#play-failure .failure-toggle");
        EXPECT_TRUE(s->wait_for("return document.querySelector('#play-failure .failure-detail')?.textContent"
                                " === 'error decoding response body';", 10s))
            << text_of(*s, "#play-failure");
        EXPECT_TRUE(s->wait_for(exists("#account-chip"), 30s)) << "signed in on the way";
        shot(*s, "04-failed-step");

        s->click("#retry");
        ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".play-area");
        shot(*s, "05-running");
        EXPECT_TRUE(std::filesystem::exists(install + "/sky-islands/config/ostrel-demo.properties"));

        // The demo game exits by itself after a few seconds.
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"), 60s)) << text_of(*s, ".play-area");
        EXPECT_NE(ostrel::test::read_file(install + "/sky-islands/ostrel-demo-run.txt").find("--username DemoPlayer"),
                  std::string::npos);
        s->quit();
    }

    auto saved = json::parse(ostrel::test::read_file(data.path() + "/com.ostrel.launcher/state.json"));
    ASSERT_EQ(saved["installed_games"].size(), 1u);
    EXPECT_EQ(saved["installed_games"][0]["game_id"], "sky-islands");
    EXPECT_EQ(saved["account"]["username"], "DemoPlayer");
    EXPECT_EQ(saved["account"]["access_token"], "");  // stored only encrypted

    const int sign_ins = services->request_count("/oauth20_authorize.srf");
    {
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for(exists("#account-chip"), 30s)) << "the account was not remembered";
        ASSERT_TRUE(s->wait_for(exists(".installed"), 30s));
        EXPECT_NE(text_of(*s, ".installed").find("1.2.0"), std::string::npos);
        EXPECT_NE(text_of(*s, "#account-chip").find("DemoPlayer"), std::string::npos);
        shot(*s, "06-after-restart");

        // The Fabric game: its own road, with the loader installed after the game.
        s->click("[data-game=fabric-frontier]");
        ASSERT_TRUE(s->wait_for("return document.querySelector('#game-name')?.textContent === 'Fabric Frontier';"));
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])")));
        s->click("#play");
        ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".play-area");
        shot(*s, "07-fabric-running");
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"), 60s)) << "the game did not end";
        s->quit();
    }
    EXPECT_EQ(services->request_count("/oauth20_authorize.srf"), sign_ins) << "signed in again after the restart";
    auto run = ostrel::test::read_file(install + "/fabric-frontier/ostrel-demo-run.txt");
    EXPECT_TRUE(run.starts_with("fabric ")) << run;
    EXPECT_NE(run.find("--username DemoPlayer"), std::string::npos) << run;
}

// ---- the window as a player meets it ---------------------------------------------------------

// Every element a player can click, press or type into that shows in the top 56 pixels (the
// height of the native drag band), with its box.
constexpr const char* kTopControls = R"(
  const sel = 'button, a[href], input, select, textarea, summary, [role=button], [role=tab], [tabindex]';
  return [...document.querySelectorAll(sel)]
    .filter(e => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden')
    .map(e => { const r = e.getBoundingClientRect();
                return {id: e.id, label: e.getAttribute('aria-label') || e.textContent.trim(),
                        left: r.left, right: r.right, top: r.top, bottom: r.bottom}; })
    .filter(c => c.top < 56);)";

// Layout faults of the title bar and the play row: the row's items not on one line, a text that
// wraps or leaves its box, an element whose content is wider or taller than it (cut off).
constexpr const char* kLayoutFaults = R"(
  const faults = [];
  const shown = e => e.getClientRects().length > 0;
  const row = document.querySelector('.version-row');
  if (!row) return ['no play row'];
  const items = [...row.children].filter(shown).map(e => e.getBoundingClientRect());
  if (Math.max(...items.map(r => r.top)) >= Math.min(...items.map(r => r.bottom))) faults.push('the play row wraps');
  for (const box of [document.querySelector('.titlebar'), row, ...document.querySelectorAll('.tile')]) {
    const outer = box.getBoundingClientRect();
    for (const e of [box, ...box.querySelectorAll('*')]) {
      if (!shown(e) || e instanceof SVGElement) continue;
      if (e.clientWidth > 0 && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1))
        faults.push('cut off: ' + (e.id || e.className) + ' "' + e.textContent.trim() + '"');
    }
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent.trim() || !shown(n.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const lines = [...range.getClientRects()].filter(r => r.width > 0);
      if (box !== row && !box.classList.contains('titlebar')) continue;
      if (lines.length > 1) faults.push('wraps: "' + n.textContent.trim() + '"');
      for (const r of lines)
        if (r.left < outer.left - 1 || r.right > outer.right + 1 || r.top < outer.top - 1 || r.bottom > outer.bottom + 1)
          faults.push('outside its box: "' + n.textContent.trim() + '"');
    }
  }
  return faults;)";

// Notes the geometry of the play row and what follows it on every frame, in window.__geometry,
// but for frames with a failure's details open: asked for, they push what follows down.
constexpr const char* kWatchGeometry = R"(
  window.__geometry = new Set();
  const box = s => { const e = document.querySelector(s); if (!e) return null;
                     const r = e.getBoundingClientRect(); return [r.left, r.top, r.height].map(Math.round); };
  const tick = () => { if (!document.querySelector('.status-slot .failure-detail'))
                         window.__geometry.add(JSON.stringify([box('.version-row'), box('#version'), box('.news')]));
                       requestAnimationFrame(tick); };
  tick();)";

// Notes every text the progress shows (label, detail line, the play button), in window.__texts.
constexpr const char* kWatchProgressTexts = R"(
  window.__texts = new Set();
  const note = () => { for (const s of ['#play-progress', '.progress-detail', '#play'])
                         for (const e of document.querySelectorAll(s)) window.__texts.add(e.textContent); };
  new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
  note();)";

TEST_F(PageWindowTest, EveryTitleBarControlAnswersARealPointerAndTheBandStillMovesTheWindow) {
    for (const char* lang : {"en", "zh-TW"}) {
        SCOPED_TRACE(lang);
        set_settings({{"language", lang}, {"minimize_to_tray", false}});
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->error();
        ostrel::test::XSession x(desktop->display());
        ASSERT_TRUE(x.ok());
        const unsigned long window = main_window();
        ASSERT_NE(window, 0u);

        // No control lies in the band (80 < x < width - 200 in the top 56 pixels).
        auto controls = s->execute(kTopControls);
        ASSERT_TRUE(controls.is_array()) << controls;
        std::set<std::string> ids;
        for (const auto& c : controls) {
            EXPECT_TRUE(c["right"].get<double>() <= 81 || c["left"].get<double>() >= 1100 - 200) << c.dump();
            ids.insert(c["id"].get<std::string>());
        }
        EXPECT_EQ(ids, (std::set<std::string>{"bell", "close", "minimize", "open-settings"})) << controls.dump();

        // A real click at the centre of each does what it should.
        for (const auto& id : ids) {
            SCOPED_TRACE(id);
            const std::string css = "#" + id;
            if (id == "bell") {
                ASSERT_TRUE(s->pointer_click(css));
                EXPECT_TRUE(s->wait_for(exists(".dropdown"), 10s));
                ASSERT_TRUE(s->pointer_click(css));
                EXPECT_TRUE(s->wait_for("return !document.querySelector('.dropdown');", 10s));
            } else if (id == "open-settings") {
                ASSERT_TRUE(s->pointer_click(css));
                EXPECT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === true;", 10s));
                ASSERT_TRUE(s->pointer_click("#settings-cancel"));
                EXPECT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === false;", 10s));
            } else if (id == "minimize") {
                ASSERT_TRUE(s->pointer_click(css));
                EXPECT_TRUE(ostrel::test::eventually([&] { return x.minimise_requested(window); }, 10s, 50ms));
            } else if (id != "close") {
                ADD_FAILURE() << "a control in the title bar with no known effect: " << id;
            }
        }
        // The account, wherever it lives, answers the pointer too.
        ASSERT_TRUE(s->pointer_click("#sign-in"));
        EXPECT_TRUE(s->wait_for(exists("#account-chip"), 60s)) << "a click on Sign in did not sign in";
        ASSERT_TRUE(s->pointer_click("#sign-out"));
        EXPECT_TRUE(s->wait_for(exists("#sign-in"), 20s)) << "a click on the sign-out icon did not sign out";

        // A press in the band still moves the window.
        auto before = s->window_origin();
        ostrel::test::pointer_drag(env, {before.x + 400, before.y + 20}, {before.x + 500, before.y + 120});
        ostrel::test::ScreenPoint after;
        EXPECT_TRUE(ostrel::test::eventually([&] {
            after = s->window_origin();
            return after.x == before.x + 100 && after.y == before.y + 100;
        }, 20s, 100ms)) << after.x << "," << after.y;

        // Close (minimising to the tray is off): the program ends.
        ASSERT_TRUE(s->pointer_click("#close"));
        EXPECT_TRUE(ostrel::test::eventually([&] { return ostrel::test::find_windows(env, "Ostrel Launcher", false).empty(); },
                                             20s, 100ms));
    }
}

TEST_F(PageWindowTest, CloseMinimisesWhereNoTrayHostRunsAndHidesWhereOneDoes) {
    set_settings({{"minimize_to_tray", true}});
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->error();
    ostrel::test::XSession x(desktop->display());
    ASSERT_TRUE(x.ok());
    const unsigned long window = main_window();
    ASSERT_NE(window, 0u);

    // No tray host: hiding would leave nothing on screen to bring the window back.
    EXPECT_EQ(s->invoke("plugin:tray|get_by_id", {{"id", "main"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(s->pointer_click("#close"));
    EXPECT_TRUE(ostrel::test::eventually([&] { return x.minimise_requested(window); }, 10s, 50ms));
    EXPECT_EQ(s->invoke("plugin:window|is_visible"), json({{"ok", true}}));
    EXPECT_EQ(ostrel::test::find_windows(env, "Ostrel Launcher").size(), 1u);

    // With a tray host, Close hides to the tray.
    ASSERT_TRUE(x.own_tray_selection());
    EXPECT_EQ(s->invoke("plugin:tray|get_by_id", {{"id", "main"}}), json({{"ok", "main"}}));
    EXPECT_EQ(s->invoke("plugin:tray|get_by_id", {{"id", "other"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(s->invoke("plugin:tray|get_by_id"),
              json({{"err", "invalid args `id` for command `plugin:tray|get_by_id`: "
                            "command plugin:tray|get_by_id missing required key id"}}));
    ASSERT_TRUE(s->pointer_click("#close"));
    EXPECT_TRUE(ostrel::test::eventually([&] { return ostrel::test::find_windows(env, "Ostrel Launcher").empty(); }, 10s,
                                         100ms));
    EXPECT_EQ(s->invoke("plugin:window|is_visible"), json({{"ok", false}}));
}

TEST_F(PageWindowTest, CloseMinimisesWhenTheTrayIconCouldNotBeMadeThoughAHostRuns) {
    set_settings({{"minimize_to_tray", true}});
    // The icon cannot be written where the tray library looks for it: start-up goes on without it.
    std::filesystem::remove_all(data.path() + "/icons");
    ostrel::test::write_file(data.path() + "/icons", "not a folder");
    ostrel::test::XSession x(desktop->display());
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.own_tray_selection());
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->error();
    const unsigned long window = main_window();
    ASSERT_NE(window, 0u);

    EXPECT_EQ(s->invoke("plugin:tray|get_by_id", {{"id", "main"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(s->pointer_click("#close"));
    EXPECT_TRUE(ostrel::test::eventually([&] { return x.minimise_requested(window); }, 10s, 50ms));
    EXPECT_EQ(s->invoke("plugin:window|is_visible"), json({{"ok", true}}));
}

TEST_F(PageWindowTest, TheFirstFramesShowThePageBackgroundNotWhite) {
    // A plain start, as a player's: the window's pixels from the moment it maps until the page
    // has drawn its title bar are the page's background (never white, never black).
    ostrel::test::Child launcher({OSTREL_LAUNCHER_PATH}, env, home.path() + "/launcher.log");
    ostrel::test::XSession x(desktop->display());
    ASSERT_TRUE(x.ok());
    std::vector<unsigned long> ids;
    ASSERT_TRUE(ostrel::test::eventually([&] { return (ids = ostrel::test::find_windows(env, "Ostrel Launcher")).size() == 1; },
                                         30s, 2ms));
    const ostrel::platform::Rgba surface{0x15, 0x17, 0x1c, 255}, raised{0x1f, 0x22, 0x29, 255};
    int frames = 0;
    bool drawn = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!drawn && std::chrono::steady_clock::now() < deadline) {
        auto frame = x.capture(ids[0]);
        if (!frame || frame->width < 1100 || frame->height < 680) continue;
        if (frames++ == 0) ostrel::test::write_file((kShots / "00-first-frame.png").string(), *ostrel::platform::encode_png(*frame));
        // Drawn once the title bar shows; until then every frame is the page's background.
        auto near = [](ostrel::platform::Rgba a, ostrel::platform::Rgba b) {
            for (int i = 0; i < 3; ++i)
                if (std::abs(int(a[i]) - int(b[i])) > 2) return false;
            return true;
        };
        drawn = near(frame->pixel(600, 20), raised);
        if (drawn) break;
        std::size_t other = 0;
        for (std::uint32_t y = 0; y < frame->height; y += 4)
            for (std::uint32_t xx = 0; xx < frame->width; xx += 4)
                if (!near(frame->pixel(xx, y), surface)) ++other;
        if (other > 0) {
            ostrel::test::write_file((kShots / "00-wrong-frame.png").string(), *ostrel::platform::encode_png(*frame));
            ADD_FAILURE() << "frame " << frames << " shows " << other << " sampled pixels that are not the page's background";
            break;
        }
    }
    EXPECT_TRUE(drawn) << "the page never drew (" << frames << " frames)";
    launcher.terminate();
}

TEST_F(PageWindowTest, AFailedCatalogueLoadShowsWithRetryAlsoAfterSavingADeadAddress) {
    // At start, with nothing to show yet.
    services->fail("/api/groups", 1);
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for(exists("#load-failure"), 30s)) << text_of(*s, "main");
    EXPECT_NE(text_of(*s, "#load-failure .failure-title"), "");
    ASSERT_TRUE(s->pointer_click("#load-failure .retry"));
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << text_of(*s, "main");
    EXPECT_FALSE(s->execute(exists("#load-failure")).get<bool>());

    // A dead address saved in Settings: the old catalogue stays, and the failure shows.
    ASSERT_TRUE(s->pointer_click("#open-settings"));
    ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === true;"));
    s->execute("const i = document.querySelector('#set-api'); i.value = 'http://127.0.0.1:9/api';"
               "i.dispatchEvent(new Event('input', {bubbles: true}));");
    ASSERT_TRUE(s->pointer_click("#settings-save"));
    ASSERT_TRUE(s->wait_for(exists("#load-failure"), 30s)) << text_of(*s, "main");
    // The failure may show before the dialog has closed; until then the dialog takes every click.
    ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open !== true;"));
    EXPECT_EQ(s->execute("return document.querySelectorAll('[data-game]').length;"), 2);
    ASSERT_TRUE(s->pointer_click("#load-failure .failure-toggle"));
    EXPECT_TRUE(s->wait_for("const d = document.querySelector('#load-failure .failure-detail');"
                            "return d && d.textContent === 'error sending request for url (http://127.0.0.1:9/api/groups)'"
                            " && d.scrollWidth <= d.clientWidth + 1;", 10s))
        << text_of(*s, "#load-failure");
    shot(*s, "08-dead-address");
    // Retry asks again (and fails again, visibly).
    const int before = services->request_count("/api/groups");
    ASSERT_TRUE(s->pointer_click("#load-failure .retry"));
    EXPECT_TRUE(s->wait_for(exists("#load-failure"), 30s));
    EXPECT_EQ(services->request_count("/api/groups"), before);  // the dead address, not the demo's

    // The right address again: the failure goes.
    ASSERT_TRUE(s->pointer_click("#open-settings"));
    ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === true;"));
    s->execute("const i = document.querySelector('#set-api'); i.value = arguments[0];"
               "i.dispatchEvent(new Event('input', {bubbles: true}));",
               json::array({services->base_url() + "/api"}));
    ASSERT_TRUE(s->pointer_click("#settings-save"));
    EXPECT_TRUE(s->wait_for("return !document.querySelector('#load-failure');", 30s)) << text_of(*s, "#load-failure");
}

TEST_F(PageWindowTest, FailuresSayWhatFailedAndWhatToDoInThePlayersLanguageAndNothingMoves) {
    ASSERT_EQ(missing_road_commands(), "") << "commands of the road are not registered";
    {
        // A 503 on the version's file manifest, in English.
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << "no version to play";
        s->execute(kWatchGeometry);
        s->execute(kWatchProgressTexts);
        services->fail("/api/versions/101/manifest", 1);
        ASSERT_TRUE(s->pointer_click("#play"));
        ASSERT_TRUE(s->wait_for(exists("#play-failure"), 120s)) << text_of(*s, ".controls");
        EXPECT_EQ(text_of(*s, "#play-failure .failure-title"), "File sync failed");
        EXPECT_NE(text_of(*s, "#play-failure .failure-hint").find("content service"), std::string::npos)
            << text_of(*s, "#play-failure");
        EXPECT_EQ(text_of(*s, "#play-failure").find("error decoding"), std::string::npos) << "the detail shows unasked";
        ASSERT_TRUE(s->pointer_click("#play-failure .failure-toggle"));
        EXPECT_TRUE(s->wait_for("const d = document.querySelector('#play-failure .failure-detail');"
                                "return d && d.textContent === 'error decoding response body' && d.scrollWidth <= d.clientWidth + 1;",
                                10s));
        shot(*s, "09-failure-en");
        ASSERT_TRUE(s->pointer_click("#retry"));
        ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".controls");
        auto geometry = s->execute("return [...window.__geometry];");
        EXPECT_EQ(geometry.size(), 1u) << "the play row or the news moved: " << geometry.dump();

        // The progress showed texts, never the commands' step words or a count without its total.
        auto texts = s->execute("return [...window.__texts];");
        ASSERT_TRUE(texts.is_array());
        std::regex code("(^|\\s)[a-z]+_[a-z_]+|^(done|ready|installed|extracting)$|(^|\\D)0/0");
        for (const auto& t : texts) EXPECT_FALSE(std::regex_search(t.get<std::string>(), code)) << t;

        // Dates in the player's language, the news category as a word at its natural width.
        s->click("#bell");
        ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.notif time').length === 2;"));
        auto times = s->execute("return [...document.querySelectorAll('.notif time, .card time')].map(t => t.textContent);");
        for (const auto& t : times) {
            EXPECT_EQ(t.get<std::string>().find("T08:00"), std::string::npos) << t;
            EXPECT_FALSE(std::regex_search(t.get<std::string>(), std::regex("^\\d{4}-\\d{2}-\\d{2}"))) << t;
        }
        EXPECT_EQ(s->execute("return [...document.querySelectorAll('.card .tag')].map(t => t.textContent);"),
                  json::array({"Update", "Community"}));
        EXPECT_EQ(s->execute("return [...document.querySelectorAll('.card .tag')].every("
                             "t => t.getBoundingClientRect().width < t.parentElement.getBoundingClientRect().width / 2);"),
                  true);
        s->quit();
    }
    {
        // A sign-in that fails, in Traditional Chinese (signed out first).
        set_settings({{"language", "zh-TW"}});
        auto state = json::parse(ostrel::test::read_file(state_file));
        state["account"] = nullptr;
        ostrel::test::write_file(state_file, state.dump(2));
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for(exists("#sign-in"), 30s));
        services->fail("/oauth20_token.srf", 1000);  // the token grant is tried more than once
        ASSERT_TRUE(s->pointer_click("#sign-in"));
        ASSERT_TRUE(s->wait_for(exists("#sign-in-failure"), 60s)) << text_of(*s, ".rail-foot");
        EXPECT_EQ(text_of(*s, "#sign-in-failure .failure-title"), "登入失敗");
        EXPECT_EQ(text_of(*s, "#sign-in-failure").find("Failed"), std::string::npos) << "English before it is asked for";
        ASSERT_TRUE(s->pointer_click("#sign-in-failure .failure-toggle"));
        EXPECT_TRUE(s->wait_for("const d = document.querySelector('#sign-in-failure .failure-detail');"
                                "return d && d.textContent.startsWith('Failed to parse MS tokens: ')"
                                " && d.scrollWidth <= d.clientWidth + 1 && d.scrollHeight <= d.clientHeight + 1;",
                                10s))
            << text_of(*s, "#sign-in-failure");
        shot(*s, "10-sign-in-failure-zh-TW");
        services->fail("/oauth20_token.srf", 0);
        ASSERT_TRUE(s->pointer_click("#sign-in-failure .retry"));
        EXPECT_TRUE(s->wait_for(exists("#account-chip"), 60s));
        EXPECT_FALSE(s->execute(exists("#sign-in-failure")).get<bool>());
    }
}

TEST_F(PageWindowTest, EveryLanguageFitsTheWindowWithoutWrappingThePlayRow) {
    ASSERT_EQ(missing_road_commands(), "") << "commands of the road are not registered";
    for (const char* lang : {"zh-TW", "zh-CN", "en", "ja", "ko"}) {
        SCOPED_TRACE(lang);
        set_settings({{"language", lang}});
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << "no version to play";
        ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.card').length === 2;"));
        EXPECT_TRUE(s->wait_for(exists("#update-banner button"), 30s));
        EXPECT_EQ(s->execute(kLayoutFaults), json::array()) << "main screen";
        shot(*s, std::string("lang-") + lang + "-main");

        s->click("#bell");
        ASSERT_TRUE(s->wait_for(exists(".dropdown")));
        shot(*s, std::string("lang-") + lang + "-notifications");
        s->click("#bell");
        ASSERT_TRUE(s->wait_for("return !document.querySelector('.dropdown');"));
        s->click("#open-settings");
        ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === true;"));
        shot(*s, std::string("lang-") + lang + "-settings");
        s->click("#settings-cancel");
        ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === false;"));

        // A failed step: its banner takes the place kept for it, and the tile shows the state.
        s->execute(kWatchGeometry);
        services->fail("/api/versions/101/manifest", 1);
        s->click("#play");
        ASSERT_TRUE(s->wait_for(exists("#play-failure"), 120s)) << text_of(*s, ".controls");
        EXPECT_EQ(s->execute(kLayoutFaults), json::array()) << "with a failure";
        EXPECT_EQ(s->execute("return [...window.__geometry];").size(), 1u) << "the play row moved: " << s->execute("return [...window.__geometry];");
        shot(*s, std::string("lang-") + lang + "-failure");
        s->quit();
    }
}

TEST_F(PageWindowTest, LongVersionNamesNeverPushPlayOutOfView) {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << "no version to play";
    // A content service may name versions at length, and an installed one shows beside them.
    s->execute(R"(
      const long = '1.20.1-forge-47.2.0-with-a-rather-long-build-name-from-the-service';
      document.querySelector('#version option:checked').textContent = long + ' (Latest)';
      const installed = document.createElement('span');
      installed.className = 'muted installed';
      installed.textContent = 'Installed: ' + long;
      const row = document.querySelector('.version-row');
      row.insertBefore(installed, row.querySelector('.play-area'));)");
    EXPECT_TRUE(s->wait_for(R"(
      const play = document.querySelector('#play').getBoundingClientRect();
      const main = document.querySelector('.main').getBoundingClientRect();
      const row = [...document.querySelector('.version-row').children].map(e => e.getBoundingClientRect());
      const hit = document.elementFromPoint(play.left + play.width / 2, play.top + play.height / 2);
      return play.width >= 199 && play.left >= main.left && play.right <= main.right + 1
          && Math.max(...row.map(r => r.top)) < Math.min(...row.map(r => r.bottom))
          && hit !== null && hit.closest('#play') !== null;)",
                            5s))
        << s->execute("return JSON.stringify([document.querySelector('#play').getBoundingClientRect(),"
                      " document.querySelector('.main').getBoundingClientRect()]);");
    shot(*s, "11-long-version-names");
}

// ---- the page's process ending -----------------------------------------------------------------

class PageProcessTest : public PageWindowTest {
protected:
    // Ends the page's processes by their ids, as a person (or a crash) does, and answers their ids.
    static std::vector<pid_t> end_page_processes(ostrel::test::WebDriver& s) {
        std::vector<pid_t> ended;
        ostrel::test::eventually([&] { return !(ended = s.web_processes()).empty(); }, 20s, 50ms);
        for (pid_t pid : ended) ::kill(pid, SIGKILL);
        return ended;
    }

    // Answers the native box titled `title` with a key (Return: its default button; Escape: closed).
    bool answer_box(const std::string& title, const std::string& key) {
        std::vector<unsigned long> ids;
        if (!ostrel::test::eventually([&] { return !(ids = ostrel::test::find_windows(env, title)).empty(); }, 20s, 50ms))
            return false;
        // Keys typed through XTEST reach the focused window.
        ostrel::test::run_capture({"xdotool", "windowfocus", "--sync", std::to_string(ids[0])}, env);
        ostrel::test::run_capture({"xdotool", "key", key}, env);
        return ostrel::test::eventually([&] { return ostrel::test::find_windows(env, title).empty(); }, 20s, 50ms);
    }

    // The page that came after the one marked with window.__old shows the catalogue.
    static constexpr const char* kNewPageReady = "return !window.__old && document.querySelectorAll('[data-game]').length === 2;";
};

TEST_F(PageProcessTest, ThePageComesBackWhenItsProcessEndsWithTheRunningGameAndWorkingControls) {
    // A game runs, recorded as the page records it.
    ostrel::test::Child game({"sleep", "300"}, env);
    ostrel::test::write_file(data.path() + "/com.ostrel.launcher/running_games.json",
                             json({{"sky-islands", game.pid()}}).dump());
    env["OSTREL_RUNNING_GAME_POLL_MS"] = "100";
    // A third end within the span asks the player; ends further apart than it do not.
    const auto span = 300ms;
    env[ostrel::platform::kPageEndSpanTestVariable] = std::to_string(span.count());
    auto s = open();
    ASSERT_TRUE(s);
    const std::string running = "!!document.querySelector('[data-game=sky-islands] .tile-running')";
    ASSERT_TRUE(s->wait_for("return " + running + ";", 60s)) << text_of(*s, ".rail");

    // On software GL the page paints without GPU painting threads; a value given to the launcher stays.
    {
        const char* variable = ostrel::platform::kGpuPaintingThreadsVariable;
        const char* given = std::getenv(variable);  // the driver passes this process's environment on
        const auto expected = given ? std::optional<std::string>(given)
                                    : ostrel::platform::gpu_painting_threads(nullptr, ostrel::platform::software_gl);
        const auto pages = s->web_processes();
        ASSERT_FALSE(pages.empty());
        for (pid_t pid : pages) EXPECT_EQ(ostrel::test::environment_value(pid, variable), expected) << pid;
    }

    // The old page waits on a native box when its process ends.
    s->execute("window.__OSTREL__.invoke('plugin:dialog|confirm', {message: 'Old?', title: 'Old page asks'});"
               "window.__old = true;");
    ASSERT_TRUE(ostrel::test::eventually([&] { return !ostrel::test::find_windows(env, "Old page asks").empty(); }, 20s,
                                         50ms));
    const auto ended = end_page_processes(*s);
    ASSERT_FALSE(ended.empty()) << "no page process found";

    // A new page, in a new process, with what it showed.
    ASSERT_TRUE(s->reconnect()) << s->error();
    ASSERT_TRUE(s->wait_for(kNewPageReady, 60s)) << s->error();
    for (pid_t pid : s->web_processes()) EXPECT_EQ(std::ranges::count(ended, pid), 0) << "the page's process did not change";
    EXPECT_TRUE(s->wait_for("return " + running + ";", 30s)) << text_of(*s, ".rail");

    // A real click on a tile answers.
    ASSERT_TRUE(s->pointer_click("[data-game=fabric-frontier]"));
    EXPECT_TRUE(s->wait_for("return document.querySelector('#game-name')?.textContent === 'Fabric Frontier';", 20s));
    EXPECT_EQ(s->execute("return " + running + ";"), true) << "the running game no longer shows";
    shot(*s, "15-page-back-after-its-process-ended");

    // The old page's call, answered late, never answers the new page's.
    s->execute("window.__answer = 'none';"
               "window.__OSTREL__.invoke('plugin:dialog|confirm', {message: 'New?', title: 'New page asks'})"
               "  .then(v => window.__answer = v, e => window.__answer = 'err ' + e);");
    ASSERT_TRUE(ostrel::test::eventually([&] { return !ostrel::test::find_windows(env, "New page asks").empty(); }, 20s, 50ms));
    ASSERT_TRUE(answer_box("Old page asks", "Return"));  // OK
    ASSERT_TRUE(answer_box("New page asks", "Escape"));  // Cancel
    EXPECT_TRUE(s->wait_for("return window.__answer !== 'none';", 20s));
    EXPECT_EQ(s->execute("return window.__answer;"), false);

    // Ends further apart than the span each bring the page back without asking: the second and
    // third end here are no third end within it.
    for (int end = 2; end <= 3; ++end) {
        SCOPED_TRACE(end);
        std::this_thread::sleep_for(span);  // since the page came back, which was after the last end
        s->execute("window.__old = true;");
        ASSERT_FALSE(end_page_processes(*s).empty()) << "no page process found";
        ASSERT_TRUE(s->reconnect()) << s->error();
        ASSERT_TRUE(s->wait_for(kNewPageReady, 60s))
            << (ostrel::test::find_windows(env, ostrel::platform::gtk::PageStoppedMessage{}.title).empty()
                    ? s->error()
                    : "the player was asked instead");
    }

    // Events reach the new page: the game's end shows.
    ASSERT_TRUE(s->wait_for("return " + running + ";", 30s)) << text_of(*s, ".rail");
    game.terminate();
    EXPECT_TRUE(s->wait_for("return !" + running + ";", 30s)) << text_of(*s, ".rail");

    // Close, drawn by the page, closes.
    ASSERT_TRUE(s->pointer_click("#close"));
    EXPECT_TRUE(ostrel::test::eventually([&] { return ostrel::test::find_windows(env, "Ostrel Launcher", false).empty(); },
                                         20s, 100ms));
}

TEST_F(PageProcessTest, APageThatKeepsEndingIsNotLoadedOverAndOverButAsksInThePlayersLanguage) {
    set_settings({{"language", "ja"}});
    const std::string title = "ランチャーの画面が繰り返し停止しています";
    env["OSTREL_RUNNING_GAME_POLL_MS"] = "100";
    // Three ends count as one run of ends however slowly a busy machine brings the page back.
    env[ostrel::platform::kPageEndSpanTestVariable] = "600000";
    // A download whose answer waits until the player is being asked.
    std::atomic<bool> asked = false;
    const std::string body(256 * 1024, 'd');
    ostrel::test::FakeHttpServer files;
    files.on("/pack.bin", [&](const ostrel::test::RecordedRequest&) {
        ostrel::test::eventually([&] { return asked.load(); }, 60s, 10ms);
        return ostrel::test::Reply::bytes(body);
    });
    ostrel::test::Child one({"sleep", "300"}, env), two({"sleep", "300"}, env);
    const std::string games_file = data.path() + "/com.ostrel.launcher/running_games.json";

    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->error();
    // Twice the page comes back by itself; the third time within a minute the player is asked.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        s->execute("window.__old = true;");
        if (round == 3) {
            // The last page leaves work going that ends while the player is asked: a download and two games.
            s->execute("window.__OSTREL__.invoke('start_download', arguments[0]);",
                       json::array({{{"gameId", "pack"}, {"url", files.url("/pack.bin")}, {"dest", data.path() + "/pack.bin"}}}));
            for (const auto& [id, game] : {std::pair{"one", &one}, std::pair{"two", &two}}) {
                ASSERT_EQ(s->invoke("save_running_game", {{"gameId", id}, {"pid", game->pid()}}), json({{"ok", nullptr}}));
                ASSERT_EQ(s->invoke("monitor_running_game", {{"gameId", id}, {"pid", game->pid()}}), json({{"ok", nullptr}}));
            }
            ASSERT_TRUE(ostrel::test::eventually([&] { return files.request_count("/pack.bin") == 1; }, 20s, 20ms));
        }
        ASSERT_FALSE(end_page_processes(*s).empty()) << "no page process found";
        if (round < 3) {
            ASSERT_TRUE(s->reconnect()) << s->error();
            ASSERT_TRUE(s->wait_for(kNewPageReady, 60s)) << s->error();
        }
    }
    std::vector<unsigned long> boxes;
    ASSERT_TRUE(ostrel::test::eventually([&] { return !(boxes = ostrel::test::find_windows(env, title)).empty(); }, 30s,
                                         50ms))
        << "no message";
    EXPECT_TRUE(s->web_processes().empty()) << "the page was loaded again without asking";
    ostrel::test::XSession x(desktop->display());
    std::optional<ostrel::platform::RgbaImage> box;
    EXPECT_TRUE(ostrel::test::eventually([&] { return (box = x.capture(boxes[0])).has_value(); }, 10s, 50ms));
    if (box) ostrel::test::write_file((kShots / "16-page-keeps-stopping-ja.png").string(), *ostrel::platform::encode_png(*box));

    // Meanwhile the download runs to its end, a piece at a time, and both games end.
    asked = true;
    EXPECT_TRUE(ostrel::test::eventually(
        [&] { return ostrel::test::read_file(data.path() + "/pack.bin").size() == body.size(); }, 30s, 20ms));
    one.terminate();
    two.terminate();
    EXPECT_TRUE(ostrel::test::eventually(
        [&] {
            const auto games = json::parse(ostrel::test::read_file(games_file), nullptr, false);
            return games.is_object() && games.empty();
        },
        30s, 20ms))
        << "the games' watchers did not see them end";

    // Retry loads the page again.
    ASSERT_TRUE(answer_box(title, "Return"));
    ASSERT_TRUE(s->reconnect()) << s->error();
    EXPECT_TRUE(s->wait_for(kNewPageReady, 60s)) << s->error();
    EXPECT_TRUE(s->wait_for("return document.documentElement.lang === 'ja';"));
    // The new page heard what happened while it was away, once its scripts listened: the
    // download's last progress (only that) and every game's end.
    auto heard = s->execute("return window.__OSTREL_HEARD__.filter(e => e.name === 'download-progress' || e.name === 'game-exited')"
                            "  .map(e => ({name: e.name, payload: JSON.parse(e.payload), listened: e.listened}));");
    ASSERT_TRUE(heard.is_array()) << heard;
    const auto size = body.size();
    json progress = json::array();
    std::multiset<std::string> ended;
    for (const auto& e : heard) {
        if (e["name"] == "download-progress") {
            progress.push_back(e["payload"]);
        } else {
            ended.insert(e["payload"].value("game_id", ""));
            EXPECT_EQ(e["listened"], true) << "no listener yet: " << e;
        }
    }
    EXPECT_EQ(progress, json::array({{{"game_id", "pack"}, {"downloaded", size}, {"total", size}}})) << heard;
    EXPECT_EQ(ended, (std::multiset<std::string>{"one", "two"})) << heard;
}

}  // namespace
