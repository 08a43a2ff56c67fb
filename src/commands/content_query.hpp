#pragma once
// The content service's list queries. Each is one GET of a URL built from the arguments; the
// body is read as a JSON array of the service's records, the kept ones are converted to the
// page's records and answered as a JSON array in the service's order. Only the table entry
// (name, arguments, URL, record, filter, conversion) differs from query to query.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "models/records.hpp"
#include "platform/http.hpp"

namespace ostrel::commands {

// What the page sees for every body that does not read as the expected JSON.
inline constexpr std::string_view kBodyDecodeError = "error decoding response body";

// Arguments shared by the content commands.
inline constexpr ArgSpec kApiBaseArg{"apiBase", ArgType::Text};
inline constexpr ArgSpec kLangArg{"lang", ArgType::Text};
inline constexpr ArgSpec kFileStoreArg{"r2PublicUrl", ArgType::Text};

// One GET for `url` with a fresh client: no header of our own, the status not looked at, the
// body whole in memory (up to the client's cap). Errors are the HTTP client's texts.
std::expected<http::Response, http::Error> get_content(const std::string& url);

template <typename Api, typename Page>
struct ListQuery {
    std::string_view name;
    std::vector<ArgSpec> args;                // read in this order
    std::string (*url)(const Args&);           // the base followed directly by the path
    Page (*convert)(Api, const Args&);
    bool (*keep)(const Api&) = nullptr;       // none: every record is kept
};

template <typename Api, typename Page>
Command list_query(ListQuery<Api, Page> query) {
    auto args = query.args;
    return Command{query.name, std::move(args), Mode::Task, [query](const CommandContext& ctx) -> CommandResult {
        auto answer = get_content(query.url(ctx.args));
        if (!answer) return std::unexpected(std::move(answer.error().text));
        auto records = models::read_json_list<Api>(answer->body);
        if (!records) return std::unexpected(std::string(kBodyDecodeError));
        std::vector<Page> pages;
        pages.reserve(records->size());
        for (auto& record : *records) {
            if (query.keep != nullptr && !query.keep(record)) continue;
            pages.push_back(query.convert(std::move(record), ctx.args));
        }
        return JsonText{models::write_json_list(pages)};
    }};
}

}  // namespace ostrel::commands
