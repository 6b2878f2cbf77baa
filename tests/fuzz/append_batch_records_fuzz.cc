// Any set of record ids: each goes out in a "QELR" frame, is read back by
// the node's frame decoder, and the records are put in the node's record
// order; the order must be the README's, worked out apart from the node's
// code (tests/support/record_order_oracle.h). The input is the ids, one a
// line; ids a frame cannot carry and repeats are left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "business/record_order.h"
#include "protocol/chunk_frame_decoder.h"
#include "tests/support/frame_builder.h"
#include "tests/support/record_order_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::set<std::string> seen;
  std::vector<std::string> ids;
  std::vector<qel::business::BatchRecord> records;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string id = input.substr(start, end - start);
    start = end + 1;
    if (id.size() > 255 || !seen.insert(id).second) continue;
    const std::string body = "record " + std::to_string(ids.size());
    const std::string frame = qel::test::FrameBuilder{}
                                  .text("QELR")
                                  .field("batch")
                                  .field(id)
                                  .be(body.size(), 4)
                                  .be(0, 4)
                                  .be(body.size(), 4)
                                  .text(body)
                                  .str();
    const auto parsed = qel::protocol::parse_binary_frame(
        reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(), 4096);
    const auto* chunk = std::get_if<qel::protocol::ChunkFrame>(&parsed);
    if (chunk == nullptr || chunk->record_id != id) std::abort();
    ids.push_back(id);
    records.emplace_back(chunk->record_id, qel::storage::Bytes(body.begin(), body.end()));
  }
  qel::business::sort_records(records);
  const std::vector<std::string> expected = qel::test::readme_record_order(ids);
  if (records.size() != expected.size()) std::abort();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].first != expected[i]) std::abort();
  }
  return 0;
}
