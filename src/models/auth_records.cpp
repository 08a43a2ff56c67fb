// The field tables of the sign-in records and their writers.

#include "models/auth_records.hpp"

#include "models/record_io_impl.hpp"

namespace ostrel::models {
namespace detail {

// The field table of AuthResult: each entry ties a member pointer to its JSON key, here the
// member's own name.
template <>
struct Schema<AuthResult> {
    static constexpr std::string_view name = "AuthResult";
    static constexpr auto fields = std::tuple{
        field<&AuthResult::uuid>("uuid"),
        field<&AuthResult::username>("username"),
        field<&AuthResult::access_token>("access_token"),
        field<&AuthResult::refresh_token>("refresh_token"),
        field<&AuthResult::has_profile>("has_profile"),
    };
};

// The field table of TokenValidation, with the same key-equals-member-name pattern.
template <>
struct Schema<TokenValidation> {
    static constexpr std::string_view name = "TokenValidation";
    static constexpr auto fields = std::tuple{
        field<&TokenValidation::uuid>("uuid"),
        field<&TokenValidation::username>("username"),
        field<&TokenValidation::has_profile>("has_profile"),
        field<&TokenValidation::valid>("valid"),
    };
};

}  // namespace detail

// Expands the record I/O for both types from the Schema specialisations above, which must be
// declared before this point.
OSTREL_RECORD_IO(AuthResult)
OSTREL_RECORD_IO(TokenValidation)

}  // namespace ostrel::models
