#pragma once
// The message shown when the page's process keeps ending, in the language the page shows.

#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/desktop.hpp"
#include "platform/shell.hpp"

namespace ostrel::app {

// The texts in the language the page would choose: the saved setting when it names one of the
// page's five languages, else the first of the system's languages that matches one, else zh-TW.
platform::gtk::PageStoppedMessage page_stopped_message(std::string_view language_setting,
                                                       const std::vector<std::string>& system_languages);

// The same for the language saved in this application's local state.
platform::gtk::PageStoppedMessage page_stopped_message(const AppHandle& app,
                                                       const std::vector<std::string>& system_languages);

}  // namespace ostrel::app
