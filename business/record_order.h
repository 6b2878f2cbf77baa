#pragma once

// The order in which an append batch's records meet its blocks: record i
// goes to block i. Short ids of decimal digits sort by value (2 before 10),
// every other id by its bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage_records.h"

namespace qel::business {

using BatchRecord = std::pair<std::string, storage::Bytes>;  // record id, bytes

// The value of a numeric record id, or nothing. An id is numeric when it has
// 1 to 4 characters and every one is a decimal digit; leading zeros count
// ("007" is 7). Anything else ("7a", " 7", "+7", "-1") is no number. Pure.
std::optional<std::uint64_t> numeric_record_id(const std::string& record_id);

// Sorts the records in place: the numeric ids by value (equal values by
// bytes), the other ids bytewise, then the two sorted runs merged bytewise.
// A pairwise "numeric if both, else bytes" rule is no consistent order on a
// mixed set ("0" < "9" < "10000" < "0"), so the order is built this way: the
// result depends only on the set of ids, never on their input order, and
// keeps numeric order among numeric ids and byte order among the others.
// Ids are expected to be distinct (they are the batch's record keys). Pure.
void sort_records(std::vector<BatchRecord>& records);

}  // namespace qel::business
