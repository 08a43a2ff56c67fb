#pragma once
// Every record the launcher reads from or writes as JSON.
//
// How to use:
//   auto state = models::read_json<models::LocalState>(file_text);        // text path, positions in errors
//   auto groups = models::read_json_list<models::ApiGroup>(body);          // a JSON array of records
//   auto arg = models::read_value<models::LocalState>(args["state"]);      // value path (parsed JSON)
//   std::string compact = models::write_json(state.value());               // keys in field order
//   std::string file = models::write_local_state_pretty(state.value());    // state.json form
//   std::string page = models::write_json_list(games);                     // array of interface records
// Errors are the exact texts the page sees (e.g. "missing field `settings` at line 1 column 2").
// Readers exist for the state and service records; writers for LocalState (both forms),
// MinecraftAccount, LauncherVersionInfo, PlatformDownload and the interface records.

#include "models/catalogue.hpp"
#include "models/page_records.hpp"
#include "models/launcher_version.hpp"
#include "models/sync_manifest.hpp"
#include "models/news.hpp"
#include "models/record_io.hpp"
#include "models/state.hpp"
