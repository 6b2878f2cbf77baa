#include "business/record_order.h"

#include <algorithm>

namespace qel::business {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// std::string's operator< compares through char_traits<char>, whose lt is
// specified on unsigned char: bytes compare as unsigned values.
bool bytes_less(const BatchRecord& a, const BatchRecord& b) { return a.first < b.first; }

}  // namespace

std::optional<std::uint64_t> numeric_record_id(const std::string& record_id) {
  if (record_id.empty() || record_id.size() > 4) return std::nullopt;
  std::uint64_t value = 0;  // at most 4 digits: no overflow
  for (const char c : record_id) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void sort_records(std::vector<BatchRecord>& records) {
  struct Numeric {
    std::uint64_t value;
    BatchRecord record;
  };
  std::vector<Numeric> numeric;
  std::vector<BatchRecord> others;
  for (BatchRecord& record : records) {
    if (auto value = numeric_record_id(record.first)) {
      numeric.push_back({*value, std::move(record)});
    } else {
      others.push_back(std::move(record));
    }
  }
  std::sort(numeric.begin(), numeric.end(), [](const Numeric& a, const Numeric& b) {
    if (a.value != b.value) return a.value < b.value;
    return a.record.first < b.record.first;
  });
  std::sort(others.begin(), others.end(), bytes_less);

  // Two-finger merge: the numeric run is in value order, not byte order,
  // which std::merge's precondition would require.
  records.clear();
  records.reserve(numeric.size() + others.size());
  std::size_t n = 0;
  std::size_t o = 0;
  while (n < numeric.size() || o < others.size()) {
    const bool take_numeric =
        o == others.size() || (n < numeric.size() && bytes_less(numeric[n].record, others[o]));
    if (take_numeric) {
      records.push_back(std::move(numeric[n++].record));
    } else {
      records.push_back(std::move(others[o++]));
    }
  }
}

}  // namespace qel::business
