// The field tables of the download commands' payloads and answers.

#include "models/progress_records.hpp"

#include "models/record_io_impl.hpp"

namespace ostrel::models {
namespace detail {

// All three fields are required when read, and the writer emits game_id, downloaded and total in
// this order.
template <>
struct Schema<DownloadProgress> {
    static constexpr std::string_view name = "DownloadProgress";
    static constexpr auto fields = std::tuple{
        field<&DownloadProgress::game_id>("game_id"),
        field<&DownloadProgress::downloaded>("downloaded"),
        field<&DownloadProgress::total>("total"),
    };
};

template <>
struct Schema<UpdateProgress> {
    static constexpr std::string_view name = "UpdateProgress";
    static constexpr auto fields = std::tuple{
        field<&UpdateProgress::downloaded>("downloaded"),
        field<&UpdateProgress::total>("total"),
    };
};

// All four fields are required; file_path is written last, after the counters.
template <>
struct Schema<SyncProgress> {
    static constexpr std::string_view name = "SyncProgress";
    static constexpr auto fields = std::tuple{
        field<&SyncProgress::game_id>("game_id"),
        field<&SyncProgress::current>("current"),
        field<&SyncProgress::total>("total"),
        field<&SyncProgress::file_path>("file_path"),
    };
};

// The three counters are required when read and are written as plain unsigned numbers.
template <>
struct Schema<SyncResult> {
    static constexpr std::string_view name = "SyncResult";
    static constexpr auto fields = std::tuple{
        field<&SyncResult::downloaded>("downloaded"),
        field<&SyncResult::deleted>("deleted"),
        field<&SyncResult::skipped>("skipped"),
    };
};

}  // namespace detail

// These instantiate the five record_io functions for each payload, so other files can use them
// with only record_io.hpp; the Schema specialisations above must already be visible here.
OSTREL_RECORD_IO(DownloadProgress)
OSTREL_RECORD_IO(UpdateProgress)
OSTREL_RECORD_IO(SyncProgress)
OSTREL_RECORD_IO(SyncResult)

}  // namespace ostrel::models
