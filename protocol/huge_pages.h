#pragma once

#include <cstddef>

namespace qel::protocol {

// Block bodies, whole messages and read replies (up to 16 MiB) are written
// once, right after they are allocated. On 4 KiB pages every first touch is
// a page fault, and beside large reads and writes those faults took a third
// of the node's time; on 2 MiB pages there are 512 times fewer.
//
// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages (transparent huge pages in "madvise" mode or "always").
// Buffers too small to hold one are left alone. Advice only: where the
// kernel refuses or has huge pages off, the memory works as before.
void advise_huge_pages(void* data, std::size_t size);

// `bytes.reserve(capacity)`, with that advice for the memory reserved, for a
// buffer that is about to be written. The bytes it holds are moved only
// after the advice, so they land on huge pages too.
template <typename Bytes>
void reserve_large(Bytes& bytes, std::size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  Bytes larger;
  larger.reserve(capacity);
  advise_huge_pages(larger.data(), larger.capacity());
  larger.insert(larger.end(), bytes.begin(), bytes.end());
  bytes.swap(larger);
}

// `bytes.resize(size)`, its memory reserved with that advice first.
template <typename Bytes>
void resize_large(Bytes& bytes, std::size_t size) {
  reserve_large(bytes, size);
  bytes.resize(size);
}

}  // namespace qel::protocol
