#pragma once
// The single entry for the launcher's own commands: the command table, the matching of
// names, the reading of named arguments and the answering of the page.
//
// A command declares its arguments once, as a struct with a field table:
//
//   struct StartDownloadArgs {
//       std::string game_id;
//       std::string url;
//       static constexpr auto fields() {
//           return std::tuple{arg<&StartDownloadArgs::game_id>("gameId"), arg<&StartDownloadArgs::url>("url")};
//       }
//   };
//   CommandResult start_download(const AppHandle& app, const StartDownloadArgs& args);
//   ... command<StartDownloadArgs>("start_download", Mode::Task, start_download) ...
//
// The keys are read in the table's order; the first one that is missing or does not convert ends
// the call with the dispatcher's text before the handler runs. Member types: std::string,
// std::uint32_t, std::int32_t, std::int64_t, bool, or any record of models/ (read on the value path).
// A command without arguments takes `NoArgs` and a handler of the application handle alone.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/json_value.hpp"
#include "models/record_io.hpp"
#include "platform/shell.hpp"

namespace ostrel::commands {

using CommandResult = std::expected<JsonText, std::string>;

enum class Mode { Inline, Task };

// One argument of a command: the struct member it fills and the page's key for it.
template <auto Member>
struct Arg {
    static constexpr auto member = Member;
    std::string_view key;
};

template <auto Member>
constexpr Arg<Member> arg(std::string_view key) {
    return {key};
}

struct NoArgs {
    static constexpr auto fields() { return std::tuple{}; }
};

namespace detail {

template <class T>
std::expected<T, std::string> read_arg_value(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, std::string>) return models::read_text(value);
    else if constexpr (std::is_same_v<T, std::uint32_t>) return models::read_u32(value);
    else if constexpr (std::is_same_v<T, std::int32_t>) return models::read_i32(value);
    else if constexpr (std::is_same_v<T, std::int64_t>) return models::read_i64(value);
    else if constexpr (std::is_same_v<T, bool>) return models::read_bool(value);
    else return models::read_value<T>(value);
}

template <class M>
struct member_type;
template <class C, class T>
struct member_type<T C::*> {
    using type = T;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);

}  // namespace detail

// Reads the arguments a command declares from the page's object; the error is the page's whole
// error text.
template <class A>
std::expected<A, std::string> read_args(std::string_view command, const nlohmann::json& args) {
    A out{};
    std::string error;
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                using Field = std::remove_cvref_t<decltype(f)>;
                using T = typename detail::member_type<std::remove_cv_t<decltype(Field::member)>>::type;
                const nlohmann::json* value = nullptr;
                if (args.is_object()) {
                    auto it = args.find(f.key);
                    if (it != args.end()) value = &*it;
                }
                if (value == nullptr) {
                    error = detail::invalid_args(f.key, command, detail::missing_key(command, f.key));
                    return false;
                }
                auto read = detail::read_arg_value<T>(*value);
                if (!read) {
                    error = detail::invalid_args(f.key, command, read.error());
                    return false;
                }
                out.*(Field::member) = std::move(*read);
                return true;
            };
            [[maybe_unused]] bool all_read = (true && ... && one(field));
        },
        A::fields());
    if (!error.empty()) return std::unexpected(std::move(error));
    return out;
}

struct Command {
    std::string_view name;
    Mode mode;
    std::vector<std::string_view> keys;  // the argument keys read, in the table's order
    // Reads the arguments from the page's object, then runs the handler.
    std::function<CommandResult(const AppHandle&, const nlohmann::json&)> call;
};

// A table entry: `handler` is called as handler(app, args) with the arguments read as A, or as
// handler(app) for NoArgs.
template <class A = NoArgs, class F>
Command command(std::string_view name, Mode mode, F handler) {
    auto keys = std::apply([](const auto&... field) { return std::vector<std::string_view>{field.key...}; }, A::fields());
    return Command{name, mode, std::move(keys), [name, handler = std::move(handler)](const AppHandle& app, const nlohmann::json& json) -> CommandResult {
                       auto args = read_args<A>(name, json);
                       if (!args) return std::unexpected(std::move(args.error()));
                       if constexpr (std::is_invocable_v<F&, const AppHandle&, const A&>)
                           return handler(app, *args);
                       else
                           return handler(app);
                   }};
}

using Responder = std::function<void(CommandResult)>;

struct CommandCall {
    std::string name;
    nlohmann::json args;  // the page's object of named arguments
    Responder respond;    // called exactly once for an accepted name
    AppHandle app;
};

// Accepts a call whose name is in the table and answers it (inline at once, otherwise
// from a task). Returns false, without answering, for any other name.
bool invoke_handler(CommandCall call);

// The shell's answer to a name the dispatcher declined.
std::string command_not_found(std::string_view name);

// Helpers for handlers.
CommandResult json_null();

const std::vector<Command>& command_table();

}  // namespace ostrel::commands
