// Hot paths of the protocol layer: every text message is parsed, every
// binary message decoded, block data is base64 in JSON, and every
// connection passes the limiter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/chunk_frame_decoder.h"
#include "protocol/chunk_frame_encoder.h"
#include "protocol/error_response.h"
#include "protocol/request_parser.h"
#include "transport/connection_limiter.h"

namespace {

using namespace qel::protocol;

std::vector<std::uint8_t> sample_data(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
  return data;
}

void BM_ParseReadRequest(benchmark::State& state) {
  const std::string text =
      R"({"action":"read","protocol":"v3","block_id":"0123456789abcdef","request_id":"r-1",)"
      R"("auth_kind":"pq","signature":"AAAABBBBCCCCDDDD","nonce_id":"n-42"})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_request(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseReadRequest);

void BM_ErrorReplyDump(benchmark::State& state) {
  const nlohmann::json details = {{"reason", "slot_not_accepting_mutations"}, {"slot", "single"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        make_error_response(ErrorCode::SERVICE_UNAVAILABLE, "write", "0123456789abcdef", "r-1", "",
                            details, "v3")
            .dump());
  }
}
BENCHMARK(BM_ErrorReplyDump);

void BM_DecodeWriteChunk(benchmark::State& state) {
  const auto data = sample_data(static_cast<std::size_t>(state.range(0)));
  auto frame = encode_read_chunk_frame("batch-0001", "item-0001", 0, data);
  frame[3] = 'W';  // same layout as QELW
  for (auto _ : state) benchmark::DoNotOptimize(parse_binary_frame(frame.data(), frame.size(), 1 << 20));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeWriteChunk)->Arg(4096)->Arg(262144);

void BM_EncodeReadChunk(benchmark::State& state) {
  const auto data = sample_data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode_read_chunk_frame("batch-0001", "item-0001", 0, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodeReadChunk)->Arg(4096)->Arg(262144);

void BM_Base64Encode(benchmark::State& state) {
  const auto data = sample_data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base64_encode(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(65536)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const auto text = base64_encode(sample_data(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(65536)->Arg(1 << 20);

void BM_LimiterAcquireRelease(benchmark::State& state) {
  static qel::transport::ConnectionLimiter limiter(10000, 100);
  const std::string key = "10.0.0." + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (limiter.try_acquire(key)) limiter.release(key);
  }
}
BENCHMARK(BM_LimiterAcquireRelease)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
