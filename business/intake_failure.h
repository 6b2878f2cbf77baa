#pragma once

#include <string>

#include "protocol/error_code.h"

namespace qel::business {

// Why a stream stopped keeping the data it receives; its finish answers
// with this instead of committing part of the data.
struct IntakeFailure {
  protocol::ErrorCode code = protocol::ErrorCode::INTERNAL_ERROR;
  std::string reason;
};

}  // namespace qel::business
