/*
 * Builds the relay's stock replies and converts scripted answers to and from JSON.
 * default_relay_answer() picks a reply by the end of the request path; validation paths go on to
 * validation_answer(), which approves or refuses according to approve_all and echoes identifiers
 * from the request. Nothing here keeps state between calls, and apart from the clock in the
 * keep-alive reply the same input gives the same answer.
 */
#include "tests/support/relay_double_answers.h"

#include <chrono>

namespace qel::test {
namespace {

using nlohmann::json;

// The size check comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A fixed settings identity so that nodes started against the double agree
// on one configuration epoch.
const char* const kSettingsHash =
    "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f";

// Hash, revision and epoch are constants, so repeated fetches look like unchanged settings. The
// fees are strings, not numbers.
json settings_document() {
  return json{{"source", "relay_double"},
              {"settings_hash", kSettingsHash},
              {"settings_revision", 1},
              {"config_epoch", 1},
              {"config_hash", kSettingsHash},
              {"effective_at", "2026-01-01T00:00:00Z"},
              {"certificate_id", "relay-double-cert-1"},
              {"settings",
               {{"fees",
                 {{"storage_read_per_block", "1"},
                  {"storage_write_per_block", "2"},
                  {"storage_append_per_entry", "1"},
                  {"storage_lease_block_day", "1"}}}}}};
}

// Gives "" when the request is not an object, lacks the key or holds another type, so echoed
// identifiers are strings in each case. contains() must come before the lookup: operator[] on a
// const object requires the key to exist.
json string_member(const json& request, const char* key) {
  if (request.is_object() && request.contains(key) && request[key].is_string()) {
    return request[key];
  }
  return "";
}

ScriptedAnswer validation_answer(const std::string& path, const json& request,
                                 bool approve_all) {
  if (!approve_all) {
    return ScriptedAnswer::error(403, "FORBIDDEN",
                                 "relay double: validation refused outside development mode");
  }
  // Tested before the single-block case at the end, since a batch path also ends with
  // "/block/validate".
  if (ends_with(path, "/batch/block/validate")) {
    json items = json::array();
    if (request.is_object() && request.contains("items") && request["items"].is_array()) {
      // One result per item, in request order; an item without a string id still gets one, with id
      // "". A missing or non-array `items` gives an empty list, still with status 200.
      for (const auto& item : request["items"]) {
        items.push_back({{"id", string_member(item, "id")}, {"ok", true}, {"valid", true}});
      }
    }
    return ScriptedAnswer::json(200, {{"ok", true}, {"valid", true}, {"items", items}});
  }
  if (ends_with(path, "/wallet/nonce/verify")) {
    return ScriptedAnswer::json(200, {{"ok", true},
                                      {"valid", true},
                                      {"nonce_id", string_member(request, "nonce_id")},
                                      {"scope", string_member(request, "scope")}});
  }
  return ScriptedAnswer::json(200, {{"ok", true},
                                    {"valid", true},
                                    {"block_id", string_member(request, "block_id")}});
}

}  // namespace

// Within the class's members the name json means this function, so the library type is written out
// in full.
ScriptedAnswer ScriptedAnswer::json(int status, const nlohmann::json& body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = body.dump();
  return answer;
}

ScriptedAnswer ScriptedAnswer::error(int status, const std::string& code,
                                     const std::string& message) {
  return json(status, {{"error", {{"code", code}, {"message", message}}}});
}

// Uses the key names from_json() reads; the body goes out as text under "body", not as parsed JSON
// under "json".
nlohmann::json ScriptedAnswer::to_json() const {
  return {{"status", status},
          {"body", body},
          {"content_type", content_type},
          {"delay_ms", delay_ms},
          {"close_without_answer", close_without_answer},
          {"connection_close", connection_close},
          {"omit_content_length", omit_content_length}};
}

// Strict on purpose of catching typos: an unknown key or a value of the wrong type returns false.
// A non-object leaves `answer` untouched, but a later failure leaves it reset and partly filled,
// so use it just after true.
bool ScriptedAnswer::from_json(const nlohmann::json& value, ScriptedAnswer& answer) {
  if (!value.is_object()) return false;
  answer = ScriptedAnswer{};
  for (const auto& [key, member] : value.items()) {
    if (key == "status" && member.is_number_integer()) {
      answer.status = member.get<int>();
    } else if (key == "json") {
      answer.body = member.dump();
    } else if (key == "body" && member.is_string()) {
      answer.body = member.get<std::string>();
    } else if (key == "content_type" && member.is_string()) {
      answer.content_type = member.get<std::string>();
    } else if (key == "delay_ms" && member.is_number_unsigned()) {
      answer.delay_ms = member.get<std::uint32_t>();
    } else if (key == "close_without_answer" && member.is_boolean()) {
      answer.close_without_answer = member.get<bool>();
    } else if (key == "connection_close" && member.is_boolean()) {
      answer.connection_close = member.get<bool>();
    } else if (key == "omit_content_length" && member.is_boolean()) {
      // These two keys are accepted with any value and ignored here, being no part of the answer
      // itself.
      answer.omit_content_length = member.get<bool>();
    } else if (key != "path" && key != "times") {
      return false;
    }
  }
  return true;
}

// Matching on the suffix lets the relay sit under any base path: "/v1/network/settings" and
// "/network/settings" get the same reply. The HTTP method plays no part, and `request` matters for
// validation paths alone, so null is fine elsewhere.
ScriptedAnswer default_relay_answer(const std::string& path, const nlohmann::json& request,
                                    bool approve_all) {
  if (ends_with(path, "/block/validate") || ends_with(path, "/wallet/nonce/verify")) {
    return validation_answer(path, request, approve_all);
  }
  if (ends_with(path, "/network/settings")) return ScriptedAnswer::json(200, settings_document());
  if (ends_with(path, "/network/system/state")) {
    return ScriptedAnswer::json(200, {{"source", "relay_double"}, {"status", "ok"}});
  }
  if (ends_with(path, "/network/blocklist")) {
    // json::array() makes the member [] rather than null, so a client sees an empty list.
    return ScriptedAnswer::json(200, {{"source", "relay_double"}, {"tombstones", json::array()}});
  }
  if (ends_with(path, "/network/relay/events/pull")) {
    // No events, and a cursor of 0 that matches the event head in the keep-alive reply, so the two
    // agree that nothing is waiting.
    return ScriptedAnswer::json(200, {{"items", json::array()}, {"cursors", {{"config", 0}}}});
  }
  if (ends_with(path, "/host/keep-alive")) {
    // Whole seconds since the Unix epoch.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return ScriptedAnswer::json(
        200, {{"ok", true}, {"server_time", now}, {"event_heads", {{"config", 0}}}});
  }
  if (ends_with(path, "/network/node/heartbeat")) {
    return ScriptedAnswer::json(200, {{"ok", true}, {"accepted", true}});
  }
  // Naming the path in the message shows which endpoint a test has to script.
  return ScriptedAnswer::error(404, "NOT_FOUND", "relay double: unknown endpoint " + path);
}

}  // namespace qel::test
