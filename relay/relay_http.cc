/*
 * Builds the requests sent to the relay and sets the bounds under which its answers are read. Size
 * limits go on the parser, deadlines come from the steady clock, and once an answer has been
 * parsed a last test tells whether its connection can carry another request.
 */
#include "relay/relay_http.h"

namespace qel::relay {
namespace http = boost::beast::http;

RelayHttpRequest make_relay_request(http::verb verb, const std::string& host,
                                    const std::string& target, std::string body,
                                    bool keep_alive) {
  RelayHttpRequest request{verb, target, 11};
  request.set(http::field::host, host);
  request.set(http::field::user_agent, kRelayUserAgent);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json");
  if (keep_alive) request.set(http::field::connection, "keep-alive");
  // A POST with an empty body still sends "Content-Length: 0", while a GET without a body sends no
  // length at all. The size has to be read before the body is moved into the request below.
  const bool needs_length = !body.empty() || verb == http::verb::post ||
                            verb == http::verb::put || verb == http::verb::options;
  if (needs_length) request.set(http::field::content_length, std::to_string(body.size()));
  request.body() = std::move(body);
  return request;
}

void apply_response_limits(RelayHttpParser& parser) {
  parser.header_limit(kResponseHeaderLimit);
  parser.body_limit(kResponseBodyLimit);
}

std::chrono::steady_clock::time_point deadline_after(std::uint32_t timeout_ms) {
  return deadline_after(std::chrono::steady_clock::now(), timeout_ms);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint32_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto wanted = std::chrono::duration_cast<clock::duration>(
      std::chrono::milliseconds(timeout_ms));
  // Comparing with the room left before the clock's maximum keeps the addition below from
  // overflowing.
  if (wanted > clock::time_point::max() - now) return clock::time_point::max();
  return now + wanted;
}

bool response_allows_reuse(const RelayHttpParser& parser) {
  const auto& response = parser.get();
  if (!response.keep_alive()) return false;
  const unsigned status = response.result_int();
  // A body without such a mark ends only when the peer closes, so no connection is left to reuse
  // even if the headers allow keep-alive.
  const bool end_marked = status == 100 || status == 101 || status == 102 || status == 204 ||
                          status == 304 || static_cast<bool>(parser.content_length()) ||
                          parser.chunked();
  return end_marked;
}

}  // namespace qel::relay
