/*
 * Checks a message posted by the bridge in three steps, cheapest first: its length against
 * kMaxPageMessageBytes, its opening text against the exact head that the bridge writes with this
 * launch's token, and only then a full JSON parse that must yield a string name.
 */
#include "platform/page_message.hpp"

#include "models/json_value.hpp"

namespace ostrel::platform {

std::string page_message_too_large() {
    return "the message is larger than " + std::to_string(kMaxPageMessageBytes) + " bytes";
}

std::expected<PageMessage, std::string> read_page_message(std::string_view text, std::string_view token) {
    if (text.size() > kMaxPageMessageBytes) return std::unexpected(page_message_too_large());
    const std::string head = "{\"token\":\"" + std::string(token) + "\",";
    // An empty token is refused on its own, since its head would match any message that opens with
    // an empty token field.
    if (token.empty() || !text.starts_with(head)) return std::unexpected(std::string(kPageMessageRefused));

    auto value = models::parse_json(text);
    if (!value) return std::unexpected("the message is not valid: " + value.error());
    const auto name = value->find("name");
    if (name == value->end() || !name->is_string())
        return std::unexpected(std::string("the message is not valid: it names no command"));
    PageMessage message;
    message.name = std::move(name->get_ref<std::string&>());
    const auto args = value->find("args");
    // When args is left out it becomes an empty object; otherwise the parsed value is moved out as
    // it is.
    message.args = args == value->end() ? nlohmann::json::object() : std::move(*args);
    return message;
}

}  // namespace ostrel::platform
