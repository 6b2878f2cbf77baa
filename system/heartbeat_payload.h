#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "system/background_job_settings.h"

namespace qel::system {

// Pure functions of the configuration: no state, no locks, no I/O. Heartbeats
// are never signed; no key file is ever read.

// `text` without its leading and trailing bytes of value 32 or less (space,
// tab, CR, LF, other control bytes, NUL); bytes of 128 and above stay.
std::string trim_whitespace(const std::string& text);

// Whether the availability heartbeat job exists: enabled, signing mode
// (empty = "off", trimmed) exactly "off", a non-blank node id, and a
// non-blank node wallet id (heartbeat.node_wallet_id when not empty, else
// the node's wallet id).
bool heartbeat_ready(const BackgroundJobSettings& settings);

// The heartbeat document for the relay, reported at `reported_at` (Unix
// seconds). Optional members: "owner_wallet_id" and "base_url" (top level and
// metadata) when configured; "signature_algorithm"/"signature_status" when a
// signing mode other than "off" names a key file.
nlohmann::json build_heartbeat_payload(const BackgroundJobSettings& settings,
                                       std::int64_t reported_at);

}  // namespace qel::system
