#include "relay/tls_client_setup.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace qel::relay {
namespace ssl = boost::asio::ssl;

namespace {

std::string last_tls_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : text;
}

}  // namespace

ssl::context make_tls_client_context(const std::string& ca_bundle,
                                     bool insecure_skip_verify) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  if (insecure_skip_verify) {
    context.set_verify_mode(ssl::verify_none);
    return context;
  }
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) throw std::runtime_error("relay_client: set_default_verify_paths: " + ec.message());
  context.set_verify_mode(ssl::verify_peer);
  if (!ca_bundle.empty()) {
    context.load_verify_file(ca_bundle, ec);
    if (ec) {
      throw std::runtime_error("relay_client: load_verify_file: " + ca_bundle + ": " +
                               ec.message());
    }
  }
  return context;
}

std::string prepare_tls_client_session(SSL* ssl, const std::string& host) {
  std::string sni_error;
  if (!SSL_set_tlsext_host_name(ssl, host.c_str())) sni_error = last_tls_error_text();

  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return sni_error;
  // Chain verification alone would accept any certificate the trust store
  // vouches for; the relay must also prove it is the host we dialled.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  const int set = !ec ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) {
    // A name OpenSSL cannot check (an embedded NUL, say) must not fall back
    // to chain-only verification: make every handshake fail instead.
    ERR_clear_error();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
  }
  return sni_error;
}

}  // namespace qel::relay
