/*
 * Bounded memory of ids: a queue gives the age order, a set of views answers lookups.
 */
#include "business/remembered_ids.h"

#include <utility>

namespace qel::business {

void RememberedIds::insert(std::string id) {
  if (capacity_ == 0 || contains(id)) return;
  if (order_.size() == capacity_) {
    // Erased before the pop, since the index entry views the string that pop_front destroys.
    index_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(std::move(id));
  index_.insert(order_.back());
}

}  // namespace qel::business
