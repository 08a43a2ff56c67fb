#pragma once
// The content service's list queries. Each is one GET of a URL built from the arguments; the
// body is read as a JSON array of the service's records, the kept ones are converted to the
// page's records and answered as a JSON array in the service's order. Only the table entry
// (name, arguments, URL, record, filter, conversion) differs from query to query.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/content/content_service.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "models/records.hpp"

namespace ostrel::commands {

template <typename Api, typename Page, typename A>
struct ListQuery {
    std::string_view name;
    std::string (*url)(const A&);         // the base followed directly by the path
    Page (*convert)(Api, const A&);
    bool (*keep)(const Api&) = nullptr;  // none: every record is kept
};

template <typename Api, typename Page, typename A>
Command list_query(ListQuery<Api, Page, A> query) {
    return command<A>(query.name, Mode::Task, [query](const AppHandle&, const A& args) -> CommandResult {
        auto answer = get_content(query.url(args));
        if (!answer) return std::unexpected(std::move(answer.error().text));
        auto records = models::read_json_list<Api>(answer->body);
        if (!records) return std::unexpected(std::string(kBodyDecodeError));
        std::vector<Page> pages;
        pages.reserve(records->size());
        for (auto& record : *records) {
            if (query.keep != nullptr && !query.keep(record)) continue;
            pages.push_back(query.convert(std::move(record), args));
        }
        return JsonText{models::write_json_list(pages)};
    });
}

}  // namespace ostrel::commands
