// What the page tells the player about where things stand, in the real window against the demo
// services: one play's progress as one figure that only rises, on the bar and on the game's tile
// alike, every stage visibly under way and each count counting its own files; the play row
// naming what is installed after every installation; a content address that is kept clean and,
// when wrong, sends the player to Settings, its failures gone once it is corrected; a failure's
// details that push the page down instead of covering it; and the smaller things a player meets
// (Escape on the notifications, a long installation folder, the drop-down's colours, Retry).
#include <atomic>
#include <map>
#include <regex>
#include <set>

#include "page_window.hpp"
#include "support/fake_http_server.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ostrel::test::WebDriver;

const char* const kLanguages[] = {"en", "zh-TW", "zh-CN", "ja", "ko"};

class PageStatusTest : public ostrel::test::PageWindowTest {
protected:
    // Opens the window with the Fabric game chosen; nothing when the window or the game is missing.
    std::unique_ptr<WebDriver> open_fabric_game() {
        auto s = open();
        if (!s) return s;
        if (!s->wait_for(exists("[data-game=fabric-frontier]"))) {
            ADD_FAILURE() << "no Fabric game: " << s->error();
            return nullptr;
        }
        s->click("[data-game=fabric-frontier]");
        EXPECT_TRUE(s->wait_for("return document.querySelector('#game-name')?.textContent === 'Fabric Frontier';"));
        return s;
    }

    // Opens Settings with a real click, sets the fields given (CSS selector -> value), saves and
    // waits until the dialog has closed.
    void save_settings(WebDriver& s, const json& fields) {
        ASSERT_TRUE(s.pointer_click("#open-settings"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('dialog.settings')?.open === true;"));
        s.execute(R"(
          for (const [css, value] of Object.entries(arguments[0])) {
            const e = document.querySelector(css);
            e.value = value;
            e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
          })",
                  json::array({fields}));
        ASSERT_TRUE(s.pointer_click("#settings-save"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('dialog.settings')?.open === false;"));
        if (fields.contains("#set-lang")) {
            ASSERT_TRUE(s.wait_for("return document.documentElement.lang === '" + fields["#set-lang"].get<std::string>() + "';",
                                   10s));
        }
    }

    // Plays the selected version to its running game, and waits until the demo game has ended.
    void play_to_the_end(WebDriver& s) {
        ASSERT_TRUE(s.wait_for(exists("#play:not([disabled])"))) << "no version to play";
        ASSERT_TRUE(s.pointer_click("#play"));
        ASSERT_TRUE(s.wait_for(exists("#running"), 120s)) << text_of(s, ".controls");
        ASSERT_TRUE(s.wait_for(exists("#play:not([disabled])"), 60s)) << "the game did not end";
    }

    std::string saved_api_base() {
        return json::parse(ostrel::test::read_file(state_file))["settings"]["api_base_url"].get<std::string>();
    }
};

// Notes, on every change of the page, the bar's figure (as it reads and as it is drawn), the
// game's tile badge, the label and whether the bar moves, in window.__samples, until the game runs.
constexpr const char* kWatchProgress = R"(
  window.__samples = [];
  const game = arguments[0];
  const note = () => {
    if (window.__samples.at(-1)?.running) return;
    const bar = document.querySelector('.progress [role=progressbar]');
    const badge = document.querySelector(`[data-game="${game}"] .tile-state`);
    window.__samples.push({
      bar: bar ? bar.getAttribute('aria-valuenow') : null,
      drawn: bar ? Math.round(bar.querySelector('progress').position * 100) : null,  // -100: no share drawn
      badge: badge ? badge.textContent : null,
      label: document.querySelector('#play-progress')?.textContent ?? null,
      moving: !!bar && bar.getAnimations({subtree: true}).some(a => a.playState === 'running'),
      running: !!document.querySelector('#running'),
    });
  };
  new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});)";

TEST_F(PageStatusTest, OnePlayShowsOneRisingFigureOnTheBarAndTheTileWithEveryStageUnderWay) {
    // The Fabric game, installed from nothing: Java, the game, its loader, its files.
    auto s = open_fabric_game();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])")));
    s->execute(kWatchProgress, json::array({"fabric-frontier"}));
    ASSERT_TRUE(s->pointer_click("#play"));
    ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".controls");
    shot(*s, "12-fabric-progress-done");

    auto samples = s->execute("return window.__samples;");
    ASSERT_TRUE(samples.is_array());
    int last = -1;
    std::set<std::string> labels;
    std::string falls, disagree, still;
    for (const auto& sample : samples) {
        if (sample["running"].get<bool>()) break;
        if (sample["label"].is_null()) continue;  // not on the road (yet)
        const std::string label = sample["label"].get<std::string>();
        labels.insert(label);
        if (!sample["bar"].is_string()) {
            still += "\n  no figure: " + label;
            continue;
        }
        const int figure = std::stoi(sample["bar"].get<std::string>());
        if (figure < last) falls += "\n  " + std::to_string(last) + "% to " + std::to_string(figure) + "% at " + label;
        last = std::max(last, figure);
        if (sample["badge"] != std::to_string(figure) + "%" || sample["drawn"] != figure)
            disagree += "\n  bar " + std::to_string(figure) + "% (drawn " + sample["drawn"].dump() + "%), tile " +
                        sample["badge"].dump() + " at " + label;
        if (!sample["moving"].get<bool>()) still += "\n  standing: " + label + " " + std::to_string(figure) + "%";
    }
    EXPECT_TRUE(falls.empty()) << "the figure fell:" << falls;
    EXPECT_TRUE(disagree.empty()) << "the bar and the tile disagree:" << disagree;
    EXPECT_TRUE(still.empty()) << "a stage shows no motion:" << still;

    // Every stage showed, and each count counts its own files: the demo's game has 1 library,
    // 3 asset objects and 3 files to sync.
    std::string all;
    for (const auto& l : labels) all += "\n  " + l;
    for (const char* stage : {"Preparing Java…", "Downloading the game…", "Installing Fabric…"})
        EXPECT_TRUE(labels.contains(stage)) << stage << " never showed; the labels:" << all;
    const std::regex count("(libraries|assets|Syncing files) (\\d+)/(\\d+)");
    const std::map<std::string, std::string> totals{{"libraries", "1"}, {"assets", "3"}, {"Syncing files", "3"}};
    std::set<std::string> counted;
    for (const auto& l : labels) {
        std::smatch m;
        if (!std::regex_search(l, m, count)) continue;
        counted.insert(m[1]);
        EXPECT_EQ(m[3].str(), totals.at(m[1])) << "a count of something else: " << l;
    }
    EXPECT_TRUE(counted.contains("assets") && counted.contains("Syncing files")) << all;
}

TEST_F(PageStatusTest, AfterEveryInstallThePlayRowSaysWhatIsInstalled) {
    auto s = open_fabric_game();
    ASSERT_TRUE(s);
    ASSERT_NO_FATAL_FAILURE(play_to_the_end(*s));
    EXPECT_EQ(text_of(*s, ".installed"), "Installed 2.0.0");

    // The Classic mode's 1.0.0 into the same game folder: once its game is installed the row says
    // so, also when its own files then fail to come.
    s->click("[data-mode='22']");
    ASSERT_TRUE(s->wait_for("return document.querySelector('#version option:checked')?.textContent.startsWith('1.0.0');"))
        << text_of(*s, "#version");
    services->fail("/api/versions/202/manifest", 1);
    ASSERT_TRUE(s->pointer_click("#play"));
    ASSERT_TRUE(s->wait_for(exists("#play-failure"), 120s)) << text_of(*s, ".controls");
    EXPECT_EQ(text_of(*s, ".installed"), "Installed 1.0.0");
    shot(*s, "13-installed-after-a-failed-sync");
    ASSERT_TRUE(s->pointer_click("#retry"));
    ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".controls");
    EXPECT_EQ(text_of(*s, ".installed"), "Installed 1.0.0");
    ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"), 60s)) << "the game did not end";

    // And back to Fabric: the row follows, whichever mode it shows, and so does the saved record.
    s->click("[data-mode='21']");
    ASSERT_NO_FATAL_FAILURE(play_to_the_end(*s));
    s->click("[data-mode='22']");
    EXPECT_TRUE(s->wait_for("return document.querySelector('.installed')?.textContent === 'Installed 2.0.0';", 5s))
        << text_of(*s, ".installed");
    auto saved = json::parse(ostrel::test::read_file(state_file))["installed_games"];
    ASSERT_EQ(saved.size(), 1u) << saved;
    EXPECT_EQ(saved[0]["version"], "2.0.0");
}

TEST_F(PageStatusTest, AWrongContentAddressSendsThePlayerToSettingsAndIsForgottenOnceCorrected) {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << s->error();

    // An address where the service is not: every language sends the player to Settings, for the
    // catalogue and for the play that failed there.
    constexpr const char* kPointsAtSettings =
        "const h = document.querySelector(arguments[0] + ' .failure-hint');"
        "return !!h && h.textContent.includes(document.querySelector('#open-settings').getAttribute('aria-label'));";
    ASSERT_NO_FATAL_FAILURE(save_settings(*s, {{"#set-api", services->base_url() + "/nothing-here"}}));
    ASSERT_TRUE(s->wait_for(exists("#load-failure"), 30s)) << text_of(*s, "main");
    ASSERT_TRUE(s->pointer_click("#play"));
    ASSERT_TRUE(s->wait_for(exists("#play-failure"), 120s)) << text_of(*s, ".controls");
    EXPECT_EQ(text_of(*s, "#play-failure .failure-title"), "File sync failed");
    for (const char* lang : kLanguages) {
        SCOPED_TRACE(lang);
        if (std::string(lang) != "en") {
            ASSERT_NO_FATAL_FAILURE(save_settings(*s, {{"#set-lang", lang}}));
        }
        ASSERT_TRUE(s->wait_for(exists("#load-failure"), 30s)) << text_of(*s, "main");
        for (const char* banner : {"#load-failure", "#play-failure"}) {
            EXPECT_TRUE(s->execute(kPointsAtSettings, json::array({banner})).get<bool>())
                << banner << ": " << text_of(*s, std::string(banner) + " .failure-hint");
        }
        shot(*s, std::string("lang-") + lang + "-wrong-address");
    }

    // The right address again, typed with a slash at its end: kept without it, and what failed at
    // the wrong address goes without a Retry.
    const std::string api = services->base_url() + "/api";
    const int loads = services->request_count("/api/groups");
    ASSERT_NO_FATAL_FAILURE(save_settings(*s, {{"#set-api", api + "/"}, {"#set-lang", "en"}}));
    EXPECT_TRUE(s->wait_for("return !document.querySelector('#load-failure, #play-failure');", 30s))
        << text_of(*s, ".main-wrap");
    EXPECT_TRUE(ostrel::test::eventually([&] { return saved_api_base() == api; }, 10s, 50ms)) << saved_api_base();
    EXPECT_TRUE(ostrel::test::eventually([&] { return services->request_count("/api/groups") > loads; }, 10s, 50ms));
    EXPECT_EQ(services->request_count("/api//groups"), 0);
    ASSERT_TRUE(s->pointer_click("#open-settings"));
    ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === true;"));
    EXPECT_EQ(s->execute("return document.querySelector('#set-api').value;"), api);
}

TEST_F(PageStatusTest, DetailsPushWhatFollowsDownAndCoverNoText) {
    ASSERT_EQ(missing_road_commands(), "") << "commands of the road are not registered";
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << s->error();
    // The text of the page outside the failure that the failure's details cover.
    constexpr const char* kCovered = R"(
      const banner = document.querySelector('#play-failure');
      const box = banner.querySelector('.failure-detail').getBoundingClientRect();
      const covered = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent.trim() || banner.contains(n) || n.parentElement.getClientRects().length === 0) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        if ([...range.getClientRects()].some(r => r.width > 0 && r.left < box.right && r.right > box.left
                                                  && r.top < box.bottom && r.bottom > box.top))
          covered.push(n.textContent.trim());
      }
      return covered;)";
    for (const char* lang : kLanguages) {
        SCOPED_TRACE(lang);
        if (std::string(lang) != "en") {
            ASSERT_NO_FATAL_FAILURE(save_settings(*s, {{"#set-lang", lang}}));
        }
        services->fail("/api/versions/101/manifest", 1);
        ASSERT_TRUE(s->pointer_click("#play"));
        ASSERT_TRUE(s->wait_for(exists("#play-failure"), 120s)) << text_of(*s, ".controls");
        ASSERT_TRUE(s->pointer_click("#play-failure .failure-toggle"));
        ASSERT_TRUE(s->wait_for(exists("#play-failure .failure-detail"), 10s));
        EXPECT_EQ(s->execute(kCovered), json::array()) << "covered by the details";
        // What follows is still there to read, below them.
        EXPECT_TRUE(s->execute("const h = document.querySelector('.news h2'), d = document.querySelector('.failure-detail');"
                               "return h.getBoundingClientRect().top >= d.getBoundingClientRect().bottom;")
                        .get<bool>());
        shot(*s, std::string("lang-") + lang + "-failure-details");
        ASSERT_TRUE(s->pointer_click("#play-failure .failure-toggle"));
        ASSERT_TRUE(s->pointer_click("#play-failure .failure-actions .btn.icon"));  // dismiss
        ASSERT_TRUE(s->wait_for("return !document.querySelector('#play-failure');", 10s));
    }
}

TEST_F(PageStatusTest, EscapeALongFolderTheDropDownAndRetryAsAPlayerMeetsThem) {
    const std::string folder = "/home/player/Games/Collections of worlds for the whole family/Ostrel/chosen-folder";
    set_settings({{"install_path", folder}});
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << s->error();
    ostrel::test::XSession x(desktop->display());
    ASSERT_TRUE(x.ok());

    // Escape closes the notifications, as it closes Settings, and the focus goes back to the bell.
    ASSERT_TRUE(s->pointer_click("#bell"));
    ASSERT_TRUE(s->wait_for(exists(".dropdown")));
    s->post("/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"},
                                                   {"actions", json::array({{{"type", "keyDown"}, {"value", "\uE00C"}},
                                                                            {{"type", "keyUp"}, {"value", "\uE00C"}}})}}})}});
    EXPECT_TRUE(s->wait_for("return !document.querySelector('.dropdown') && document.activeElement?.id === 'bell';", 5s))
        << "the notifications stayed open";

    // A long installation folder shows its end, where the chosen folder's name is, and the whole
    // path in its title.
    ASSERT_TRUE(s->pointer_click("#open-settings"));
    ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === true;"));
    EXPECT_TRUE(s->wait_for("const i = document.querySelector('#set-install');"
                            "return i.scrollWidth > i.clientWidth && i.scrollLeft + i.clientWidth >= i.scrollWidth - 1;",
                            5s))
        << "the folder's end is hidden";
    EXPECT_EQ(s->execute("return document.querySelector('#set-install').title;"), folder);
    shot(*s, "14-long-install-folder");
    ASSERT_TRUE(s->pointer_click("#settings-cancel"));
    ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === false;"));

    // A drop-down list opens in the page's dark colours: the list that opens under the versions'
    // drop-down (its first row) is dark, not light.
    auto before = x.capture_screen();
    ASSERT_TRUE(before);
    const auto origin = s->window_origin();
    auto box = s->execute("const r = document.querySelector('#version').getBoundingClientRect();"
                          "return [r.left, r.right, r.bottom].map(Math.round);");
    ASSERT_TRUE(box.is_array()) << box;
    const int left = origin.x + box[0].get<int>() + 6, right = origin.x + box[1].get<int>() - 6;
    const int top = origin.y + box[2].get<int>() + 3;
    ASSERT_TRUE(s->pointer_click("#version"));
    std::size_t changed = 0, light = 0, all = 0;
    EXPECT_TRUE(ostrel::test::eventually([&] {
        auto now = x.capture_screen();
        if (!now || now->width != before->width || now->height != before->height) return false;
        changed = light = all = 0;
        for (int y = top; y < top + 12; ++y) {
            for (int xx = left; xx < right; ++xx) {
                auto a = before->pixel(xx, y), b = now->pixel(xx, y);
                ++all;
                if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++changed;
                if (std::min({b[0], b[1], b[2]}) > 200) ++light;
            }
        }
        return changed * 2 > all;
    }, 10s, 100ms)) << "no list opened under the drop-down";
    EXPECT_LT(light * 5, all) << light << " of " << all << " pixels of the list are light";
    ostrel::test::run_capture({"xdotool", "key", "Escape"}, env);

    // Retry shows that it is working while the service takes its time to answer it.
    ostrel::test::FakeHttpServer slow;
    std::atomic<int> asked{0};
    slow.on("/groups", [&](const ostrel::test::RecordedRequest&) {
        auto reply = ostrel::test::Reply::chunked({"not a list"});
        return ++asked == 1 ? reply : reply.with_chunk_delay(3s);
    });
    ASSERT_NO_FATAL_FAILURE(save_settings(*s, {{"#set-api", slow.base_url()}}));
    ASSERT_TRUE(s->wait_for(exists("#load-failure .retry:not([disabled])"), 30s)) << text_of(*s, ".main-wrap");
    ASSERT_TRUE(s->pointer_click("#load-failure .retry"));
    EXPECT_TRUE(s->wait_for("const r = document.querySelector('#load-failure .retry');"
                            "return r?.disabled && r.textContent === 'Retrying…';",
                            10s))
        << text_of(*s, "#load-failure");
    EXPECT_TRUE(s->wait_for("return document.querySelector('#load-failure .retry')?.textContent === 'Retry';", 30s));
    EXPECT_EQ(slow.request_count("/groups"), 2u);
}

}  // namespace

