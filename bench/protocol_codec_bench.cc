// Hot paths of the protocol layer: every text message is parsed, every
// binary message decoded, block data is base64 in JSON, and every
// connection passes the limiter. The 1 MiB write is read both ways in the
// same run: as the node reads it and as it was read before (every character
// through the library's parser, the size counted in a pass of its own, the
// base64 decoded a character at a time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "business/request_body_hold.h"
#include "json_input/bounded_json.h"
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
  for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text).bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(65536)->Arg(1 << 20);

// A write request as a client sends it, its body `size` bytes.
std::string write_request_text(std::size_t size) {
  nlohmann::json request = {{"action", "write"},
                            {"protocol", "v3"},
                            {"block_id", "00000000000000c1"},
                            {"nonce_id", "n-42"},
                            {"signature", "c2lnbmF0dXJl-_"},
                            {"auth_kind", "block_sig"},
                            {"data_b64", base64_encode(sample_data(size))}};
  return request.dump();
}

// The decoder as it was: one character at a time through the same table
// (-1 skipped, -2 stops). The baseline only.
std::vector<std::uint8_t> decode_one_at_a_time(std::string_view text) {
  static const std::vector<std::int8_t> table = [] {
    std::vector<std::int8_t> t(256, -1);
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    t['='] = -2;
    for (int i = 0x80; i < 256; ++i) t[i] = -2;
    return t;
  }();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + (text.size() % 4) * 3 / 4);
  std::uint8_t* next = out.data();
  std::uint32_t accumulator = 0;
  int pending_bits = 0;
  for (const char c : text) {
    const std::int8_t value = table[static_cast<unsigned char>(c)];
    if (value == -2) break;
    if (value == -1) continue;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    pending_bits += 6;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      *next++ = static_cast<std::uint8_t>(accumulator >> pending_bits);
    }
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

// Seconds per write of the baseline, for the ratio the new path reports.
double& before_seconds_per_write() {
  static double seconds = 0;
  return seconds;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The write's text to its decoded body, as before: the reference parse, the
// decoded size in its own pass, the decode a character at a time.
void BM_WriteParseDecode_Before(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = write_request_text(size);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ParseResult parsed = check_parsed_request(qel::json_input::parse_bounded_json_reference(text));
    const auto& data = parsed.message["data_b64"].get_ref<const std::string&>();
    if (!parsed.ok || base64_decoded_size(data) != size) return state.SkipWithError("size");
    const auto body = decode_one_at_a_time(data);
    if (body.size() != size) return state.SkipWithError("decoded byte count");
    benchmark::DoNotOptimize(body.data());
  }
  before_seconds_per_write() = seconds_since(start) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteParseDecode_Before)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The same as the node does it now: long plain strings copied whole in the
// scan's pass, the size bounded from the length, groups of four decoded.
void BM_WriteParseDecode_After(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = write_request_text(size);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ParseResult parsed = check_parsed_request(qel::json_input::parse_bounded_json(text));
    const auto& data = parsed.message["data_b64"].get_ref<const std::string&>();
    if (!parsed.ok || base64_decodes_empty(data) ||
        qel::business::decoded_size_bound(data) != size) {
      return state.SkipWithError("size");
    }
    const auto body = base64_decode(data).bytes;
    if (body.size() != size) return state.SkipWithError("decoded byte count");
    benchmark::DoNotOptimize(body.data());
  }
  const double seconds = seconds_since(start) / static_cast<double>(state.iterations());
  // How many times faster than the baseline run just before (0: not run).
  if (seconds > 0 && before_seconds_per_write() > 0) {
    state.counters["times_faster"] = before_seconds_per_write() / seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteParseDecode_After)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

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
