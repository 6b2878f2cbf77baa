#pragma once

// Where a standby may write: nothing of the store's (the data and blocks
// directories, the spill directory within) until it is promoted, so its own
// telemetry directory must lie outside both.

#include <string>

#include "app/config.h"

namespace qel::app {

// "" when `config`'s telemetry directory lies outside its data and blocks
// directories (paths compared absolute and normal); else the refusal, e.g.
// `telemetry.json_dir "var/data/telemetry" lies inside storage.data_dir
// "var/data": a standby writes nothing there until promoted; give it a
// telemetry directory of its own`.
std::string standby_telemetry_refusal(const Config& config);

}  // namespace qel::app
