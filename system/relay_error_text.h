#pragma once

#include <string>

#include "relay/relay_result.h"

namespace qel::system {

// One line describing a failed relay result: its code, ": " and its message.
// A code that is not valid UTF-8 becomes "RELAY_ERROR"; a message that is
// not becomes "HTTP <status>" when an HTTP status came, else
// "relay returned non-UTF8 error". An empty code stays empty.
std::string relay_error_text(const relay::RelayResult& result);

}  // namespace qel::system
