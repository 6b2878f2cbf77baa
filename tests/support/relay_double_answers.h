#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace qel::test {

// One answer of the relay double: what it sends back for one request.
struct ScriptedAnswer {
  int status = 200;
  std::string body;                            // sent byte for byte
  std::string content_type = "application/json";
  std::uint32_t delay_ms = 0;                  // wait before answering
  bool close_without_answer = false;           // drop the connection instead
  bool connection_close = false;               // "Connection: close", then close
  bool omit_content_length = false;            // body ends with the stream

  static ScriptedAnswer json(int status, const nlohmann::json& body);
  // The relay's usual error body: {"error":{"code":..,"message":..}}.
  static ScriptedAnswer error(int status, const std::string& code, const std::string& message);

  // The answer as JSON (the control endpoint's form) and back. from_json
  // takes "status", "json" (any JSON body) or "body" (raw text),
  // "content_type", "delay_ms", "close_without_answer", "connection_close",
  // "omit_content_length"; returns false on a field of the wrong type.
  nlohmann::json to_json() const;
  static bool from_json(const nlohmann::json& value, ScriptedAnswer& answer);
};

// The answer a relay gives when nothing is scripted for `path` (the target's
// path; a base path in front of the endpoint is allowed). In development
// mode (`approve_all`) every validation and nonce is approved; otherwise
// they are refused with 403 FORBIDDEN. The network endpoints always answer
// with realistic documents; an unknown path gets 404.
ScriptedAnswer default_relay_answer(const std::string& path, const nlohmann::json& request,
                                    bool approve_all);

}  // namespace qel::test
