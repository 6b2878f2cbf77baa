/*
 * Turns a request's method, target and Authorization value into a status code and a JSON body.
 * GETs go to get_route(); the three POST commands go to admin_route() once the credential passes;
 * anything else is 404. A status answer starts from status_body(), what the provider reports at
 * that moment, and the route then writes its own keys over it, so a provider's "status" reaches
 * the client only where the route sets none. Nothing is remembered between calls: what changes
 * lives behind the collaborators.
 */
#include "transport/health_routes.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

#include "protocol/json_safe.h"
#include "system/runtime_control.h"

namespace qel::transport {

namespace {

constexpr std::string_view kNotFound = R"({"error":"not_found"})";
constexpr std::string_view kUnavailable =
    R"({"status":"error","error":"runtime_control_unavailable"})";
constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";
constexpr std::string_view kNoAdminPassword =
    R"({"error":"forbidden","reason":"no admin password is set: set admin.password or STORAGE_ADMIN_PASSWORD"})";
constexpr std::string_view kBearer = "Bearer ";
constexpr const char* kStopping = "stopping: the node is shutting down; a stop is final";

nlohmann::json with_capabilities(nlohmann::json object) {
  // Each inner pair starts with a string, so nlohmann builds an object here and not an array of
  // arrays. A "capabilities" key the status provider may have set is replaced.
  object["capabilities"] = {
      {"meta_chain_parent_fencing", "v2"},
      {"meta_chain_terminal_backfill", true},
      {"meta_chain_emergency_reserve_bytes", 4096},
      {"append_batch_atomicity", "per_block"},
      {"write_batch_atomicity", "per_block"},
  };
  return object;
}

// A status text that is not UTF-8 must not leave a probe unanswered.
HealthRoutes::Response json_response(unsigned status, const nlohmann::json& body) {
  // dump() throws on a string that is not valid UTF-8, so the body is sanitized before it is
  // serialized.
  return {status, protocol::sanitize_json(body).dump()};
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace

HealthRoutes::HealthRoutes(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {}

HealthRoutes::Response HealthRoutes::route(std::string_view method, std::string_view target,
                                           std::string_view authorization) const {
  if (method == "GET") return get_route(target);
  // The target is matched before the credential is looked at, so an unknown POST path is 404
  // whatever password came with it. The whole target counts: "/internal/promote?x=1" is not a
  // command.
  if (method == "POST" && (target == "/internal/drain/start" ||
                           target == "/internal/drain/cancel" ||
                           target == "/internal/promote")) {
    // Without a password of its own the node has no credential to check.
    if (collaborators_.admin_password.empty()) return {403, std::string(kNoAdminPassword)};
    if (!authorized(authorization)) return {401, std::string(kUnauthorized)};
    return admin_route(target);
  }
  return {404, std::string(kNotFound)};
}

HealthRoutes::Response HealthRoutes::get_route(std::string_view target) const {
  if (target == "/healthz") {
    auto body = with_capabilities(status_body());
    body["status"] = "ok";
    return json_response(200, body);
  }
  if (target == "/readyz") {
    // A missing ready_check counts as ready, while the standby probe further down takes a missing
    // check as not ready.
    const bool ready = !collaborators_.ready_check || collaborators_.ready_check();
    auto body = with_capabilities(status_body());
    body["status"] = ready ? "ready" : "not_ready";
    body["ready"] = ready;
    if (!ready && collaborators_.not_ready_reason) {
      // This is a second call after ready_check, so the state may have moved on in between; an
      // empty answer leaves "reason" out of the body.
      std::string reason = collaborators_.not_ready_reason();
      if (!reason.empty()) body["reason"] = std::move(reason);
    }
    return json_response(ready ? 200 : 503, body);
  }
  if (target == "/version") {
    auto body = with_capabilities(status_body());
    body["version"] = collaborators_.build.version;
    body["commit"] = collaborators_.build.revision;
    body["build_time"] = collaborators_.build.time;
    return json_response(200, body);
  }
  if (target == "/internal/standby-readyz") {
    const bool ready =
        collaborators_.standby_ready_check && collaborators_.standby_ready_check();
    auto body = status_body();
    body["status"] = ready ? "standby_ready" : "not_ready";
    body["ready"] = ready;
    return json_response(ready ? 200 : 503, body);
  }
  if (target == "/internal/inflight" || target == "/internal/drain") {
    return json_response(200, status_body());
  }
  return {404, std::string(kNotFound)};
}

HealthRoutes::Response HealthRoutes::admin_route(std::string_view target) const {
  system::RuntimeControl* control = collaborators_.runtime_control;
  if (!control) return {503, std::string(kUnavailable)};
  // Handled ahead of the stopping check, so a drain start is still accepted while the node stops,
  // unlike the two commands after it.
  if (target == "/internal/drain/start") {
    control->begin_drain();
    auto body = status_body();
    body["status"] = "draining";
    return json_response(200, body);
  }
  // A stop is final: nothing takes the writer lock again while the process
  // stops.
  if (control->is_stopping()) {
    auto body = status_body();
    body["status"] = "error";
    body["error"] = kStopping;
    return json_response(409, body);
  }
  if (target == "/internal/drain/cancel") {
    control->resume();
    // The answer follows the writer state read back after resume(): 200 only if the node is the
    // active writer now. Stopping is asked about again below because a stop may have begun since
    // the check above.
    const bool active = control->is_active_writer();
    auto body = status_body();
    body["status"] = active ? "active" : "not_active";
    if (!active && control->is_stopping()) body["error"] = kStopping;
    return json_response(active ? 200 : 409, body);
  }
  const bool promoted = control->promote();
  auto body = status_body();
  body["status"] = promoted ? "active" : "error";
  // A stop that began in the meantime takes precedence over last_error() as the reported cause.
  if (!promoted) body["error"] = control->is_stopping() ? kStopping : control->last_error();
  return json_response(promoted ? 200 : 409, body);
}

bool HealthRoutes::authorized(std::string_view authorization) const {
  const std::string& password = collaborators_.admin_password;
  // substr() clamps, so a short header such as "Bear" just fails to match; the scheme is
  // case-sensitive. A match proves at least 7 characters, which keeps the substr() below from
  // throwing. A bare "Bearer " gives an empty token, which is hashed and compared like any other.
  if (authorization.substr(0, kBearer.size()) != kBearer) return false;
  // Comparing fixed-size digests in constant time hides the password's
  // length as well as its content.
  const auto given = digest(authorization.substr(kBearer.size()));
  const auto expected = digest(password);
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

nlohmann::json HealthRoutes::status_body() const {
  if (!collaborators_.status_provider) return nlohmann::json::object();
  nlohmann::json status = collaborators_.status_provider();
  // The routes assign keys into the result, which throws on a JSON array, string or number, so
  // anything but an object is replaced by {}.
  return status.is_object() ? status : nlohmann::json::object();
}

}  // namespace qel::transport
