#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/relay_double_answers.h"

namespace qel::test {

// bin/relay_double run as a separate program, for end-to-end tests: starts
// it on free loopback ports with a throw-away CA in `cert_dir`, and talks to
// its control endpoint. Stops it (SIGTERM, then waits) on destruction.
class RelayDoubleProcess {
 public:
  RelayDoubleProcess() = default;
  ~RelayDoubleProcess();
  RelayDoubleProcess(const RelayDoubleProcess&) = delete;
  RelayDoubleProcess& operator=(const RelayDoubleProcess&) = delete;

  // Runs `program` (normally QEL_BIN_DIR "/relay_double") with
  // --cert-dir cert_dir, plus --dev when dev_mode, plus extra_args, and
  // waits for its start-up lines. Returns an empty string on success.
  std::string start(const std::string& program, const std::string& cert_dir, bool dev_mode,
                    const std::vector<std::string>& extra_args = {});
  void stop();

  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }
  // "https://127.0.0.1:<port>", for relay.url.
  std::string url() const;
  // The CA that signed the double's certificate, for relay.ca_bundle.
  const std::string& ca_file() const { return ca_file_; }

  // Control calls; each returns false (or null) when the control request
  // failed. `times` 0 keeps the answer for every later request.
  bool script(const std::string& path, const ScriptedAnswer& answer, std::uint32_t times = 1);
  bool clear_scripts();
  nlohmann::json requests();  // array of recorded requests, or null
  nlohmann::json stats();     // {"tcp_connections","tls_handshakes","requests"}, or null
  bool clear_requests();
  bool close_connections();

 private:
  // Sends one control request; returns the status (0 on failure) and body.
  int control(const std::string& method, const std::string& target, const std::string& body,
              std::string& response_body);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  std::string ca_file_;
};

}  // namespace qel::test
