/*
 * Orders append entries causally, lays their payloads end to end in that order and derives a
 * block's hashes from the result. rebuild_mergeable_body() cuts the payloads out of the old body,
 * asks order_append_entries() for the sequence and assigns new offsets;
 * recompute_mergeable_hashes() can then bring the manifest in line with the new entries and body.
 * append_entry_less() decides between entries that causality leaves free, and entry_set_root()
 * sorts the hashes so that its root does not depend on list order. No state is kept between calls.
 */
#include "storage/mergeable_entries.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "storage/content_hash.h"

namespace qel::storage {
namespace {

constexpr std::string_view kEntryDomain = "qel-storage-append-entry-v1|";
constexpr std::string_view kEntrySetDomain = "qel-storage-entry-set-root-v1|";
constexpr std::string_view kMergeableContentDomain =
    "qel-storage-block-content-v1|mergeable|";
constexpr std::string_view kMergeableStateDomain =
    "qel-storage-block-state-v1|mergeable|";


// Orders pointers into one list by append_entry_less.
struct EntryPtrLess {
  // Compares the entries rather than their addresses, which would let the order change from run to
  // run.
  bool operator()(const AppendEntry* a, const AppendEntry* b) const {
    return append_entry_less(*a, *b);
  }
};

}  // namespace

std::string parents_key(const std::vector<std::string>& parents) {
  std::string key;
  for (const auto& parent : parents) {
    key += parent;
    // The comma follows the last parent too: parents "a" and "b" give "a,b,", while a single
    // parent "ab" gives "ab,".
    key += ',';
  }
  return key;
}

std::string parents_key(const AppendEntry& entry) {
  return parents_key(entry.parents);
}

bool append_entry_less(const AppendEntry& a, const AppendEntry& b) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned char: the byte order the hashes and keys are defined in.
  const std::string ka = parents_key(a);
  const std::string kb = parents_key(b);
  // An entry without parents has the empty key and so sorts before every entry that has some,
  // whatever their clocks say.
  return std::tie(ka, a.origin_hlc, a.client_microtimestamp, a.origin_node_id,
                  a.entry_hash, a.payload_hash, a.size_bytes, a.commit_id,
                  a.offset) <
         std::tie(kb, b.origin_hlc, b.client_microtimestamp, b.origin_node_id,
                  b.entry_hash, b.payload_hash, b.size_bytes, b.commit_id,
                  b.offset);
}

std::string append_entry_hash(std::string_view block_id,
                              std::string_view payload_hash,
                              const std::vector<std::string>& parents,
                              std::uint64_t origin_hlc,
                              std::uint64_t client_microtimestamp,
                              std::string_view origin_node_id) {
  // The field order and the decimal form of the numbers are part of the hash. Changing either
  // would give entries new hashes, and parent references already stored would no longer match
  // them.
  std::string text(kEntryDomain);
  text += block_id;
  text += payload_hash;
  text += parents_key(parents);
  text += std::to_string(origin_hlc);
  text += std::to_string(client_microtimestamp);
  text += origin_node_id;
  return sha3_256_hex(text);
}

std::vector<AppendEntry> order_append_entries(
    const std::vector<AppendEntry>& entries) {
  // Pending entries by hash; the first of a repeated hash wins.
  std::unordered_map<std::string_view, const AppendEntry*> pending;
  // The pointers and string views used here refer into `entries`, which must stay unchanged until
  // the copies have been made.
  std::vector<const AppendEntry*> distinct;
  for (const auto& entry : entries) {
    if (entry.entry_hash.empty()) continue;
    if (pending.emplace(entry.entry_hash, &entry).second) {
      distinct.push_back(&entry);
    }
  }

  // Kahn's method: count each entry's parent references to pending entries
  // (a repeated parent counts each time, and is released each time).
  std::unordered_map<const AppendEntry*, std::size_t> waiting_on;
  std::unordered_map<std::string_view, std::vector<const AppendEntry*>>
      children;
  std::set<const AppendEntry*, EntryPtrLess> all_pending;
  std::set<const AppendEntry*, EntryPtrLess> ready;
  for (const AppendEntry* entry : distinct) {
    std::size_t count = 0;
    for (const auto& parent : entry->parents) {
      // A parent that is not in the list is ignored. If it were counted, nothing would ever
      // release it, and the entry could leave only through the cycle rule below.
      if (pending.count(parent) != 0) {
        ++count;
        children[parent].push_back(entry);
      }
    }
    waiting_on[entry] = count;
    all_pending.insert(entry);
    if (count == 0) ready.insert(entry);
  }

  std::vector<AppendEntry> ordered;
  ordered.reserve(distinct.size());
  // Say B names A as its parent, and A and C name none: A and C start out ready and B waits on 1.
  // Taking A brings B to 0, but if C is still ready it goes before B, because its empty parents
  // key is the lesser.
  while (!all_pending.empty()) {
    // With nothing ready every pending entry waits on another (a cycle or a
    // self-reference): the least pending entry goes next.
    const AppendEntry* next =
        ready.empty() ? *all_pending.begin() : *ready.begin();
    ready.erase(next);
    all_pending.erase(next);
    ordered.push_back(*next);
    auto found = children.find(next->entry_hash);
    if (found == children.end()) continue;
    for (const AppendEntry* child : found->second) {
      // A child already sent out to break a cycle must not come back: a later parent could bring
      // its count to 0 and it would be output twice.
      if (all_pending.count(child) == 0) continue;
      if (--waiting_on[child] == 0) ready.insert(child);
    }
  }
  return ordered;
}

bool rebuild_mergeable_body(const std::vector<std::uint8_t>& old_body,
                            const std::vector<AppendEntry>& entries,
                            const AppendEntry& new_entry,
                            const std::vector<std::uint8_t>& new_payload,
                            std::vector<std::uint8_t>& out_body,
                            std::vector<AppendEntry>& out_ordered) {
  // Every payload is copied out before out_body (possibly old_body) is
  // cleared. A later payload of a repeated hash replaces the earlier one.
  std::map<std::string, std::vector<std::uint8_t>> payloads;
  const std::uint64_t old_size = old_body.size();
  for (const auto& entry : entries) {
    if (entry.entry_hash.empty()) continue;
    // The new entry must already be in `entries`, since its payload is stored only when this loop
    // meets it. Its offset and size are not used for cutting, as its bytes come from new_payload.
    if (entry.entry_hash == new_entry.entry_hash) {
      payloads[entry.entry_hash] = new_payload;
      continue;
    }
    // Subtracting avoids a sum that could wrap. With a body of 100 bytes, offset 90 and size 20
    // compare 20 with 10 and fail. The first test keeps the subtraction from going below zero.
    if (entry.offset > old_size || entry.size_bytes > old_size - entry.offset) {
      return false;
    }
    const auto begin = old_body.begin() + static_cast<std::ptrdiff_t>(entry.offset);
    payloads[entry.entry_hash].assign(
        begin, begin + static_cast<std::ptrdiff_t>(entry.size_bytes));
  }

  out_ordered = order_append_entries(entries);
  out_body.clear();
  std::uint64_t offset = 0;
  for (auto& entry : out_ordered) {
    auto found = payloads.find(entry.entry_hash);
    if (found == payloads.end()) return false;
    const auto& payload = found->second;
    if (!entry.payload_hash.empty() &&
        entry.payload_hash != sha3_256_hex(payload.data(), payload.size())) {
      return false;
    }
    // Offsets run on from one payload to the next: sizes 5, 3 and 4 get offsets 0, 5 and 8.
    entry.offset = offset;
    entry.size_bytes = payload.size();
    out_body.insert(out_body.end(), payload.begin(), payload.end());
    offset += payload.size();
  }
  return true;
}

std::string entry_set_root(const std::vector<AppendEntry>& entries) {
  std::vector<std::string> hashes;
  hashes.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!entry.entry_hash.empty()) hashes.push_back(entry.entry_hash);
  }
  // Sorting frees the root from the list order and also puts equal hashes side by side, which
  // std::unique needs to remove them.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());

  const std::string domain(kEntrySetDomain);
  if (hashes.empty()) return sha3_256_hex(domain + "empty");

  std::vector<std::string> level;
  level.reserve(hashes.size());
  // The "leaf|" and "node|" marks keep the text hashed for an entry different from the text hashed
  // for a pair.
  for (const auto& hash : hashes) level.push_back(sha3_256_hex(domain + "leaf|" + hash));
  // Three leaves a, b and c become two values, from a with b and from c with itself, and then one
  // root. With a single entry the loop is skipped and the root is its leaf value.
  while (level.size() > 1) {
    std::vector<std::string> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      // An odd last value is paired with itself.
      const std::string& left = level[i];
      const std::string& right = i + 1 < level.size() ? level[i + 1] : left;
      next.push_back(sha3_256_hex(domain + "node|" + left + right));
    }
    level = std::move(next);
  }
  return level.front();
}

void recompute_mergeable_hashes(BlockManifest& manifest,
                                const std::vector<std::uint8_t>& body) {
  const std::uint64_t count = manifest.append_entries.size();
  manifest.consistency_mode = "mergeable_append";
  manifest.size_bytes = body.size();
  manifest.entry_count = count;
  manifest.entries_count = count;
  // The order of these steps matters: content_hash covers the entry-set root and the size, and
  // state_hash covers content_hash.
  manifest.entry_set_root = entry_set_root(manifest.append_entries);
  manifest.physical_body_hash = sha3_256_hex(body.data(), body.size());
  manifest.head_hash = manifest.physical_body_hash;

  const std::string count_text = std::to_string(count);
  const std::string size_text = std::to_string(manifest.size_bytes);
  manifest.content_hash =
      sha3_256_hex(std::string(kMergeableContentDomain) + manifest.block_id +
                manifest.entry_set_root + count_text + size_text);
  // generation and last_commit_id enter only this hash, so they must hold their final values
  // before the call. Replicas of a block with the same entry set, count and size share
  // content_hash even if these two fields differ.
  manifest.state_hash =
      sha3_256_hex(std::string(kMergeableStateDomain) + manifest.block_id +
                manifest.content_hash + count_text + size_text +
                std::to_string(manifest.generation) + manifest.last_commit_id);
  manifest.merkle_root = manifest.content_hash;
}

}  // namespace qel::storage
