#include "business/open_requests.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "telemetry/metrics_collector.h"
#include "telemetry/mutex_lock.h"
#include "telemetry/request_logger.h"

namespace qel::business {

namespace {

// Every id the reply names is the request's own.
bool carries(const protocol::RequestIds& reply, const protocol::RequestIds& request) {
  const auto same = [](const std::string& named, const std::string& own) {
    return named.empty() || named == own;
  };
  return same(reply.block_id, request.block_id) && same(reply.request_id, request.request_id) &&
         same(reply.batch_id, request.batch_id);
}

bool names_any(const protocol::RequestIds& ids) {
  return !ids.block_id.empty() || !ids.request_id.empty() || !ids.batch_id.empty();
}

}  // namespace

OpenRequest::OpenRequest(std::shared_ptr<OpenRequests> owner, telemetry::RequestTrace trace,
                         protocol::RequestIds ids, Keep keep)
    : owner_(std::move(owner)),
      ids_(std::move(ids)),
      keep_(std::move(keep)),
      trace_(std::move(trace)) {}

OpenRequest::~OpenRequest() {
  const std::string refusal = owner_->close(this);
  owner_->finish(trace_, refusal);
}

void OpenRequest::refuse(const std::string& error_code) { owner_->refuse(this, error_code); }

OpenRequests::OpenRequests(const telemetry::RequestLogger* logger,
                           telemetry::MetricsCollector* metrics)
    : logger_(logger), metrics_(metrics) {}

std::shared_ptr<OpenRequest> OpenRequests::open(telemetry::RequestTrace trace,
                                                protocol::RequestIds ids,
                                                OpenRequest::Keep keep) {
  std::string action = trace.action;
  auto request = std::make_shared<OpenRequest>(shared_from_this(), std::move(trace),
                                               std::move(ids), std::move(keep));
  telemetry::MutexLock lock(mutex_);
  entries_.push_back({request.get(), std::move(action), {}});
  return request;
}

void OpenRequests::note_reply(std::string_view text) {
  // A refusal is small; a long reply (a block's body) is never read here.
  if (text.size() > kRefusalMaxBytes) return;
  if (text.find(R"("status":"error")") == std::string_view::npos) return;
  const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
  if (!reply.is_object() || reply.value("status", nlohmann::json()) != "error") return;
  const nlohmann::json* code = nullptr;
  if (const auto error = reply.find("error"); error != reply.end() && error->is_object()) {
    if (const auto found = error->find("code"); found != error->end() && found->is_string()) {
      code = &*found;
    }
  }
  if (code == nullptr) return;
  const auto action = reply.find("action");
  const std::string action_name =
      action != reply.end() && action->is_string() ? action->get<std::string>() : "";
  const protocol::RequestIds ids = protocol::named_request_ids(reply);

  telemetry::MutexLock lock(mutex_);
  Entry* chosen = nullptr;
  for (Entry& entry : entries_) {
    if (entry.action == action_name && carries(ids, entry.request->ids_)) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr && names_any(ids)) {
    for (Entry& entry : entries_) {
      if (carries(ids, entry.request->ids_)) {
        chosen = &entry;
        break;
      }
    }
  }
  if (chosen != nullptr && chosen->refusal.empty()) chosen->refusal = code->get<std::string>();
}

std::size_t OpenRequests::size() const {
  telemetry::MutexLock lock(mutex_);
  return entries_.size();
}

std::string OpenRequests::close(const OpenRequest* request) {
  telemetry::MutexLock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->request != request) continue;
    std::string refusal = std::move(it->refusal);
    entries_.erase(it);
    return refusal;
  }
  return {};
}

void OpenRequests::refuse(const OpenRequest* request, const std::string& error_code) {
  telemetry::MutexLock lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.request == request && entry.refusal.empty()) entry.refusal = error_code;
  }
}

void OpenRequests::finish(telemetry::RequestTrace& trace, const std::string& refusal) const {
  const double total_ms = trace.finish(refusal.empty(), refusal);
  if (metrics_) metrics_->record_latency(static_cast<std::uint64_t>(total_ms * 1000.0));
  if (logger_) logger_->finish(trace);
}

}  // namespace qel::business
