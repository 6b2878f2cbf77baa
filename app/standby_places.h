#pragma once

// Where a standby may write: nothing of the store's (the data and blocks
// directories, the spill directory within) until it is promoted, so its own
// telemetry directory must lie outside both.

#include <string>

#include "app/config.h"

namespace qel::app {

// "" when `config`'s telemetry directory lies outside its data and blocks
// directories, both as spelt (absolute and normal) and as the file system
// has them (each directory the telemetry path really passes through, links
// resolved, compared with the root by device and inode, so a link or a bind
// mount into a root counts as inside); else the refusal, e.g.
// `telemetry.json_dir "var/data/telemetry" lies inside storage.data_dir
// "var/data": a standby writes nothing there until promoted; give it a
// telemetry directory of its own`.
std::string standby_telemetry_refusal(const Config& config);

}  // namespace qel::app
