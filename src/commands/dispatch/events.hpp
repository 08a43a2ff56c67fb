#pragma once
// Events to the page: a record of models/ written as the payload.

#include <string_view>

#include "models/record_io.hpp"
#include "platform/shell.hpp"

namespace ostrel::commands {

// Sends `record` to every window under `name`. False when it could not be delivered; progress
// reporters ignore that.
template <class T>
bool emit(const AppHandle& app, std::string_view name, const T& record) {
    return app->emit(name, JsonText{models::write_json(record)});
}

}  // namespace ostrel::commands
