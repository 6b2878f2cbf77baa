#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <string>

// What the one-shot request and the pooled connection share on the wire.
namespace qel::relay {

inline constexpr const char* kRelayUserAgent = "QEL-Storage/0.1.0";
inline constexpr std::uint32_t kResponseHeaderLimit = 8192;
inline constexpr std::uint64_t kResponseBodyLimit = 8u * 1024 * 1024;

using RelayHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RelayHttpParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

// The request both transports send: Host (the host alone, never a port),
// User-Agent, Content-Type, Accept, then "Connection: keep-alive" when
// keep_alive, then Content-Length when the body is non-empty or the verb is
// POST/PUT/OPTIONS. Nothing else.
RelayHttpRequest make_relay_request(boost::beast::http::verb verb, const std::string& host,
                                    const std::string& target, std::string body,
                                    bool keep_alive);

// Sets the header and body limits every relay response is read with.
void apply_response_limits(RelayHttpParser& parser);

// now + timeout_ms, saturating at the clock's largest value.
std::chrono::steady_clock::time_point deadline_after(std::uint32_t timeout_ms);
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint32_t timeout_ms);

// Whether a connection may carry the next request after this response: the
// response allows keep-alive and its end was marked (status 1xx/204/304, a
// Content-Length, or chunked coding) rather than by the end of the stream.
bool response_allows_reuse(const RelayHttpParser& parser);

}  // namespace qel::relay
