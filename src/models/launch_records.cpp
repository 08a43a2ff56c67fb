// The field tables of the launch records.

#include "models/launch_records.hpp"

#include "models/record_io.hpp"
#include "models/record_schema.hpp"

namespace ostrel::models {
namespace detail {

template <>
struct Schema<GameExited> {
    static constexpr std::string_view name = "GameExited";
    static constexpr auto fields = std::tuple{
        field<&GameExited::game_id>("game_id"),
    };
};

}  // namespace detail

template <>
std::string write_json<GameExited>(const GameExited& record) {
    std::string out;
    detail::write_to(out, record);
    return out;
}

}  // namespace ostrel::models
