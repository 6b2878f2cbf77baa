#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/build_stamp.h"

namespace qel::system {
class RuntimeControl;
}

namespace qel::transport {

// The routes of the health and admin port: fixed paths matched byte for
// byte, JSON bodies. GET probes are open; the POST commands (drain start,
// drain cancel, promote) need "Authorization: Bearer <admin password>", and
// are refused (403) while the node has no admin password. While the node
// stops, drain cancel and promote answer 409 with "error" "stopping: ...".
//
// Threads: route() runs on HTTP session strands, concurrently; the
// collaborators must be callable from any thread.
// Lifetime: `runtime_control` (may be null) must outlive this object.
class HealthRoutes {
 public:
  struct Collaborators {
    std::function<bool()> ready_check;          // empty: always ready
    std::function<bool()> standby_ready_check;  // empty: never ready
    system::RuntimeControl* runtime_control = nullptr;
    std::function<nlohmann::json()> status_provider;  // empty: {}
    // The only credential of the admin commands. Empty: no password is set,
    // and every admin command answers 403 saying so.
    std::string admin_password;
    // Why the node is not ready, when it knows (empty: nothing to say);
    // "/readyz" names it as "reason" while not ready. Empty function: none.
    std::function<std::string()> not_ready_reason;
    // What "/version" reports as "version", "commit" and "build_time".
    protocol::BuildStamp build;
  };

  struct Response {
    unsigned status = 200;
    std::string body;
  };

  explicit HealthRoutes(Collaborators collaborators);

  // `authorization` is the request's Authorization header value (empty when
  // absent). Never throws for any input: every text that goes into a body is
  // made UTF-8 safe first.
  Response route(std::string_view method, std::string_view target,
                 std::string_view authorization) const;

 private:
  Response get_route(std::string_view target) const;
  Response admin_route(std::string_view target) const;
  bool authorized(std::string_view authorization) const;
  nlohmann::json status_body() const;

  // Set at construction.
  const Collaborators collaborators_;
};

}  // namespace qel::transport
