#pragma once

#include <memory>

#include "business/open_requests.h"
#include "business/request.h"
#include "protocol/error_response.h"
#include "telemetry/request_trace.h"
#include "transport/ws_session.h"

namespace qel::telemetry {
class MetricsCollector;
class RequestLogger;
}  // namespace qel::telemetry

namespace qel::business {

// Makes the Request of each message or chunk frame a connection sent, for
// the router, the chunk frame dispatch and the session callbacks alike.
// Holds nothing of its own; the logger and metrics (either may be null)
// must outlive every request made.
struct RequestFactory {
  const telemetry::RequestLogger* logger = nullptr;
  telemetry::MetricsCollector* metrics = nullptr;

  // A request on `session`, registered in `requests` (the connection's open
  // requests; null: a set of its own), holding the session's count of
  // requests to answer and `in_flight` (a change's token, or null) until
  // its last reply. Call on the session's strand.
  Request::Pointer take(const transport::WsSession::Pointer& session,
                        const std::shared_ptr<OpenRequests>& requests,
                        telemetry::RequestTrace trace, protocol::RequestIds ids,
                        Request::Kind kind, std::shared_ptr<void> in_flight = nullptr) const {
    return std::make_shared<Request>(
        session, requests ? requests : std::make_shared<OpenRequests>(logger, metrics),
        std::move(trace), std::move(ids), kind,
        Request::Keep{session->open_request(), std::move(in_flight)});
  }
};

}  // namespace qel::business
