#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"

namespace qel::business {

// Why a stream stopped keeping the data it receives; its finish answers
// with this instead of committing part of the data.
struct IntakeFailure {
  protocol::ErrorCode code = protocol::ErrorCode::INTERNAL_ERROR;
  std::string reason;
  // More members for the finish's error details (an object, or null).
  nlohmann::json details;
};

}  // namespace qel::business
