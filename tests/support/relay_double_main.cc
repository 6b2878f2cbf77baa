// bin/relay_double: a development and test stand-in for the network's relay
// service. Never point a production node at it.

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/relay_double.h"
#include "tests/support/relay_double_control.h"
#include "tests/support/test_certificates.h"

namespace {

// Printed word for word: to standard output for --help, to standard error after a bad command
// line. The defaults quoted here repeat those in Options, so change both together.
const char* const kUsage = R"(usage: relay_double [options]

A stand-in for the relay service, for development and tests only: an HTTPS
server (TLS 1.2) with every relay endpoint, realistic answers, a record of
every request and answers that tests can script.

Options:
  --listen ADDR        address to listen on (default 127.0.0.1)
  --port N             port to listen on; 0 picks a free one (default 0)
  --cert FILE          server certificate chain (PEM); needs --key
  --key FILE           server private key (PEM)
  --cert-dir DIR       where to write a throw-away CA and server certificate
                       (ca.pem, server.pem, server.key), once it listens,
                       when --cert is not given; default: a new directory
                       under /tmp. The node
                       trusts the double with relay.ca_bundle: DIR/ca.pem
  --dev                development mode: approve every block validation and
                       nonce; only with a loopback listen address. Without
                       it validations are refused unless scripted.
  --control-port N     plain-HTTP control endpoint on 127.0.0.1 (default 0:
                       a free port); see below
  --threads N          I/O threads (default 2)
  --never-close        keep every connection open where it would end: no
                       close_notify answered, no close (a relay whose
                       closes never reach the node)
  --help               this text

Standard output, one line each, once listening:
  relay_double listening on ADDR:PORT
  relay_double control on 127.0.0.1:PORT
  relay_double ca DIR/ca.pem            (when a CA was generated)

Point a node at it with
  relay:
    url: "https://127.0.0.1:PORT"
    ca_bundle: "DIR/ca.pem"
(or relay.insecure_skip_verify: true instead of ca_bundle, development only).

Control endpoint (one request per connection, JSON):
  GET    /requests           recorded requests: method, target, headers,
                             body, json, connection
  DELETE /requests           forget them
  POST   /script             {"path":"/block/validate","times":1,
                              "status":403,"json":{"error":{"code":"X"}}}
                             answer fields: status, json or body,
                             content_type, delay_ms, close_without_answer,
                             connection_close, omit_content_length;
                             times 0 keeps the answer for every request
  DELETE /script             drop scripted answers
  GET    /stats              tcp_connections, tls_handshakes, requests
  POST   /close-connections  drop open relay connections

Stops on SIGINT or SIGTERM.
)";

// Holds the defaults that apply when an option is absent. An empty cert_file makes main generate
// certificates, and an empty cert_dir then makes it create a new directory. Port 0 leaves the
// choice to the system.
struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::string cert_file;
  std::string key_file;
  std::string cert_dir;
  bool dev = false;
  std::uint16_t control_port = 0;
  int threads = 2;
  bool never_close = false;
};

// Accepts plain decimal digits from 0 to 65535 and leaves `port` unchanged on failure. The length
// limit keeps std::stoul from overflowing: "123456" is refused by its six characters, while
// "65536" passes that test and is refused by the range check. Signs and spaces fail the digit
// test.
bool parse_port(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(text);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Returns an empty string, or what is wrong with the command line.
std::string parse_options(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help wins at once: arguments after it are not examined, though an error in an earlier one
    // has already been returned.
    if (arg == "--help" || arg == "-h") {
      help = true;
      return {};
    }
    if (arg == "--dev") {
      options.dev = true;
      continue;
    }
    if (arg == "--never-close") {
      options.never_close = true;
      continue;
    }
    // The options without a value were dealt with above, so whatever is left takes the next
    // argument as its value, even one that starts with dashes. A new flag without a value must be
    // handled before this line.
    if (i + 1 >= argc) return arg + " needs a value";
    const std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--port") {
      if (!parse_port(value, options.port)) return "bad --port " + value;
    } else if (arg == "--control-port") {
      if (!parse_port(value, options.control_port)) return "bad --control-port " + value;
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--cert-dir") {
      options.cert_dir = value;
    } else if (arg == "--threads") {
      // std::atoi gives 0 for text that does not start with a number, and the range check below
      // then refuses it.
      options.threads = std::atoi(value.c_str());
      if (options.threads < 1 || options.threads > 64) return "bad --threads " + value;
    } else {
      return "unknown option " + arg;
    }
  }
  // The two emptiness tests differ when exactly one of the options was given. Main relies on this:
  // it looks at cert_file alone and then reads both files.
  if (options.cert_file.empty() != options.key_file.empty()) return "--cert and --key go together";
  return {};
}

// Opens in binary mode so that the PEM text arrives unchanged. `text` is not touched when the file
// cannot be opened.
bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

// Returns the exit status, so that main can write `return fail(...)`. Run-time failures exit with
// 1, command-line errors with 2.
int fail(const std::string& operation, const std::string& message) {
  std::cerr << "relay_double: " << operation << ": " << message << std::endl;
  return 1;
}

}  // namespace

// Settles the certificates first, since the relay takes them in its options, then starts the
// relay, writes the generated files, starts the control endpoint and announces both ports. It then
// waits for a signal and shuts down. An early return leaves the cleanup to the destructors of the
// objects built so far.
int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (const std::string error = parse_options(argc, argv, options, help); !error.empty()) {
    std::cerr << "relay_double: arguments: " << error << "\n\n" << kUsage;
    return 2;
  }
  if (help) {
    std::cout << kUsage;
    return 0;
  }

  qel::test::RelayDoubleOptions relay_options;
  relay_options.address = options.listen;
  relay_options.port = options.port;
  relay_options.approve_all = options.dev;
  relay_options.threads = options.threads;
  relay_options.never_close = options.never_close;
  std::string ca_path;
  // Declared outside the branch below because the files are written only after relay.start() has
  // succeeded.
  qel::test::TestCertificates certificates;
  std::string cert_dir;  // where the generated certificates go; empty: none
  if (!options.cert_file.empty()) {
    if (!read_file(options.cert_file, relay_options.cert_pem)) return fail("cert", "cannot read " + options.cert_file);
    if (!read_file(options.key_file, relay_options.key_pem)) return fail("key", "cannot read " + options.key_file);
  } else {
    std::string dir = options.cert_dir;
    if (dir.empty()) {
      // mkdtemp replaces the X characters inside this string's own buffer, so afterwards `pattern`
      // holds the name of the directory it made.
      std::string pattern = "/tmp/relay-double-XXXXXX";
      if (!mkdtemp(pattern.data())) return fail("cert-dir", "mkdtemp failed");
      dir = pattern;
    }
    std::error_code ec;
    // A directory that already exists is not an error here, so a --cert-dir can be used again.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cert-dir", dir + ": " + ec.message());
    // The certificate covers both usual loopback addresses, and a specific non-loopback listen
    // address is added so that clients connecting to it can verify the name. An unspecified
    // address stands for all interfaces and is not added; neither is text that does not parse as
    // an address.
    std::vector<std::string> ips = {"127.0.0.1", "::1"};
    boost::system::error_code address_error;
    const auto listen = boost::asio::ip::make_address(options.listen, address_error);
    if (!address_error && !listen.is_unspecified() && !listen.is_loopback()) {
      ips.push_back(options.listen);
    }
    try {
      certificates = qel::test::make_test_certificates({"localhost"}, ips);
    } catch (const std::exception& e) {
      return fail("certificates", e.what());
    }
    relay_options.cert_pem = certificates.server_cert_pem;
    relay_options.key_pem = certificates.server_key_pem;
    // Stays empty when --cert is used, and then no "relay_double ca" line is printed.
    ca_path = dir + "/ca.pem";
    cert_dir = dir;
  }

  qel::test::RelayDouble relay(relay_options);
  if (const std::string error = relay.start(); !error.empty()) return fail("start", error);
  // Only a double that listens replaces the files: one that cannot take its
  // port leaves a running double's CA, which nodes trust, alone.
  if (!cert_dir.empty()) {
    if (const std::string error = qel::test::write_certificate_files(certificates, cert_dir);
        !error.empty()) {
      return fail("cert-dir", error);
    }
  }
  // Declared after the relay it refers to, so it is destroyed first, also on the early return
  // below.
  qel::test::RelayDoubleControl control(relay);
  if (const std::string error = control.start(options.control_port); !error.empty()) {
    return fail("control", error);
  }
  // RelayDoubleProcess::start finds these lines by their opening words and takes the port after
  // the last colon, so a change of wording must be made there too. The ports come from the running
  // objects, because the options may hold 0.
  std::cout << "relay_double listening on " << options.listen << ":" << relay.port() << "\n"
            << "relay_double control on 127.0.0.1:" << control.port() << "\n";
  if (!ca_path.empty()) std::cout << "relay_double ca " << ca_path << "\n";
  if (options.dev) std::cout << "relay_double development mode: every validation is approved\n";
  // Standard output to a pipe is buffered in full, and the program now blocks. Without the flush a
  // parent process would wait in vain for the lines.
  std::cout << std::flush;

  boost::asio::io_context signals_context;
  boost::asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  // The pending wait is the only work in this io_context: run() blocks the main thread on it until
  // SIGINT or SIGTERM arrives, while the relay and the control endpoint work on their own threads.
  signals.async_wait([&](const boost::system::error_code&, int) { signals_context.stop(); });
  signals_context.run();
  // The control endpoint goes first, so no control request can reach a relay that has been
  // stopped.
  control.stop();
  relay.stop();
  return 0;
}
