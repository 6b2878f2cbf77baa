#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qel::business {

// The most recent ids of finished streams, up to a fixed count: when it is
// full the oldest id is forgotten. Not thread-safe: used under the session
// state's mutex.
class RememberedIds {
 public:
  explicit RememberedIds(std::size_t capacity) : capacity_(capacity) {}
  RememberedIds(const RememberedIds&) = delete;
  RememberedIds& operator=(const RememberedIds&) = delete;

  bool contains(std::string_view id) const { return index_.count(id) != 0; }
  // Remembers `id` (an id already remembered is not added twice).
  void insert(std::string id);
  std::size_t size() const { return order_.size(); }

 private:
  const std::size_t capacity_;
  // Oldest first. A deque never moves its strings when its ends change, so
  // the index may view them.
  std::deque<std::string> order_;
  std::unordered_set<std::string_view> index_;
};

}  // namespace qel::business
