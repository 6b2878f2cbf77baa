#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace qel::relay {

// Builds the TLS client context shared by every relay request and pooled
// connection: TLS 1.2 only, compression off. With insecure_skip_verify the
// peer is not verified and no trust store is loaded; otherwise the system
// trust locations are loaded, plus ca_bundle when it is not empty.
// Throws std::runtime_error naming the failed step
// ("set_default_verify_paths", "load_verify_file") - a start-up failure.
boost::asio::ssl::context make_tls_client_context(const std::string& ca_bundle,
                                                  bool insecure_skip_verify);

// Prepares one TLS client session for `host`: sets the server name
// indication and, when the context verifies peers, requires the certificate
// to name `host` (DNS name or IP address, RFC 6125 rules of OpenSSL).
// Returns the TLS library's reason text when SNI could not be set (the
// caller logs it and goes on without SNI), else an empty string.
std::string prepare_tls_client_session(SSL* ssl, const std::string& host);

}  // namespace qel::relay
