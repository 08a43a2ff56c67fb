/*
 * Chooses the texts of the page-stopped message in one of five languages. The saved setting is
 * used when it exactly names a table entry. Otherwise the first system language that
 * match_language can normalise to an entry is used. Failing both, zh-TW is used. match_language
 * drops encoding and modifier suffixes, lowercases the tag, turns underscores into hyphens and
 * splits it into parts, so Chinese variants can be told apart by script or region.
 */
#include "app/page_stopped.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "commands/shell/settings.hpp"

namespace ostrel::app {

namespace {

using platform::gtk::PageStoppedMessage;

// English is the message's own default.
const std::array<std::pair<std::string_view, PageStoppedMessage>, 5>& messages() {
    // The table is built once, on the first call. Lookups compare tags exactly, so a saved setting
    // of "zh-tw" or "EN" is not one of ours and falls through to the system languages.
    static const std::array<std::pair<std::string_view, PageStoppedMessage>, 5> table{{
        {"zh-TW",
         {"啟動器的頁面一再停止運作",
          "頁面在短時間內停止了好幾次。正在執行的遊戲不受影響，會繼續執行。請按「重試」重新載入頁面，或結束啟動器後再重新開啟。",
          "重試", "結束"}},
        {"zh-CN",
         {"启动器的页面反复停止运行",
          "页面在短时间内停止了好几次。正在运行的游戏不受影响，会继续运行。请点击“重试”重新加载页面，或退出启动器后重新打开。",
          "重试", "退出"}},
        {"en", {}},
        {"ja",
         {"ランチャーの画面が繰り返し停止しています",
          "短い間に何度も停止しました。実行中のゲームはそのまま動き続けます。「再試行」で画面を読み込み直すか、ランチャーを終了してから起動し直してください。",
          "再試行", "終了"}},
        {"ko",
         {"런처 화면이 계속 멈춥니다",
          "짧은 시간에 여러 번 멈췄습니다. 실행 중인 게임은 계속 실행됩니다. '다시 시도'를 눌러 화면을 다시 불러오거나, 런처를 종료한 뒤 다시 실행하세요.",
          "다시 시도", "종료"}},
    }};
    return table;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A system language name ("zh_TW.UTF-8", "ja", "en@quot", "zh-Hant-HK") as one of the page's
// languages, matched the way the page matches the web view's languages.
std::optional<std::string_view> match_language(std::string_view name) {
    // The tag keeps only what comes before the first '.' or '@'. For example, "zh_TW.UTF-8"
    // becomes "zh_tw" here and "zh-tw" after the next line.
    std::string tag = lower(name.substr(0, name.find_first_of(".@")));
    std::ranges::replace(tag, '_', '-');
    std::vector<std::string> parts;
    // Using <= keeps a final empty part after a trailing hyphen. An empty tag still yields one
    // empty part, so parts[0] always exists below.
    for (std::size_t start = 0; start <= tag.size();) {
        const std::size_t end = std::min(tag.find('-', start), tag.size());
        parts.push_back(tag.substr(start, end - start));
        start = end + 1;
    }
    // Any later part of hant, tw, hk or mo means zh-TW. So "zh-Hant-HK" gives zh-TW, while plain
    // "zh" or "zh-Hans-SG" gives zh-CN.
    if (parts[0] == "zh") {
        const bool traditional = std::ranges::any_of(
            parts.begin() + 1, parts.end(), [](const std::string& p) { return p == "hant" || p == "tw" || p == "hk" || p == "mo"; });
        return traditional ? "zh-TW" : "zh-CN";
    }
    for (std::string_view lang : {"en", "ja", "ko"})
        if (parts[0] == lang) return lang;
    return std::nullopt;
}

}  // namespace

PageStoppedMessage page_stopped_message(std::string_view language_setting,
                                        const std::vector<std::string>& system_languages) {
    // This is the language used when neither the setting nor any system language matches.
    std::string_view language = "zh-TW";
    auto is_ours = [](std::string_view lang) {
        return std::ranges::any_of(messages(), [&](const auto& m) { return m.first == lang; });
    };
    if (is_ours(language_setting)) {
        language = language_setting;
    } else {
        for (const auto& name : system_languages) {
            if (auto lang = match_language(name)) {
                language = *lang;
                break;
            }
        }
    }
    for (const auto& [lang, message] : messages())
        if (lang == language) return message;
    return {};
}

PageStoppedMessage page_stopped_message(const AppHandle& app, const std::vector<std::string>& system_languages) {
    return page_stopped_message(commands::saved_language(app), system_languages);
}

}  // namespace ostrel::app
