#pragma once

// The README's order of an append batch's records, worked out apart from
// the node's code, for the fuzz runs to hold the node to: an id of 1 to 4
// characters, all decimal digits, is a number and sorts by its value (equal
// values by bytes); every other id sorts by its bytes; the two runs merge
// by bytes. A merge of a run that is not in byte order is spelled out here
// by where each number lands: the texts not above the bytewise largest of
// the numbers up to it come before it. Header-only; pure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

inline bool readme_record_number(const std::string& id, std::uint64_t& value) {
  if (id.empty() || id.size() > 4) return false;
  value = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// `ids` (distinct) in the order their records meet the batch's blocks.
inline std::vector<std::string> readme_record_order(const std::vector<std::string>& ids) {
  struct Number {
    std::uint64_t value;
    std::string id;
  };
  std::vector<Number> numbers;
  std::vector<std::string> texts;
  for (const std::string& id : ids) {
    std::uint64_t value = 0;
    if (readme_record_number(id, value)) {
      numbers.push_back({value, id});
    } else {
      texts.push_back(id);
    }
  }
  std::sort(numbers.begin(), numbers.end(), [](const Number& a, const Number& b) {
    return a.value != b.value ? a.value < b.value : a.id < b.id;
  });
  std::sort(texts.begin(), texts.end());

  std::vector<std::string> order(ids.size());
  std::vector<bool> taken(ids.size(), false);
  std::string largest;  // bytewise, of the numbers so far
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i == 0 || largest < numbers[i].id) largest = numbers[i].id;
    std::size_t texts_before = 0;
    for (const std::string& text : texts) texts_before += text <= largest ? 1 : 0;
    order[i + texts_before] = numbers[i].id;
    taken[i + texts_before] = true;
  }
  std::size_t next_text = 0;
  for (std::size_t at = 0; at < order.size(); ++at) {
    if (!taken[at]) order[at] = texts[next_text++];
  }
  return order;
}

}  // namespace qel::test
