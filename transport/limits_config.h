#pragma once

// The limits section of the node's configuration (YAML mapping "limits"):
// connection, message and per-connection stream limits. The start-up code loads
// it with the rest of the configuration; a default-constructed record holds the
// node's defaults.

#include <cstdint>

namespace qel {

// Mapping "limits".
struct LimitsConfig {
  uint32_t max_connections = 10000;
  uint32_t max_connections_per_ip = 100;
  uint32_t rate_messages_per_sec = 200;     // stored only
  uint64_t rate_bytes_per_sec = 10485760;   // stored only
  uint64_t max_message_size = 10485760;     // stored only
  uint32_t queue_max_size = 1024;           // stored only
  uint32_t ws_write_queue_max = 1024;
  // Bytes one connection may hold for its client: queued replies and frames
  // plus the block bodies its read batches keep to send. 64 MiB holds eleven
  // base64 replies of a largest (4 MiB) block, or a dozen read batches each
  // with its body and full window of frames, while a client that stops
  // reading costs no more than that before it is closed.
  uint64_t ws_write_queue_max_bytes = 67108864;
  uint64_t max_chunk_data_bytes = 10485760;
  uint64_t max_append_batch_bytes = 104857600;
  bool binary_chunks_preferred = false;
  // Per connection, shared by its write batches, read batches and appends.
  uint32_t max_open_streams_per_connection = 256;
  uint64_t max_buffered_bytes_per_connection = 1073741824;
  uint64_t max_staged_bytes_per_connection = 17179869184;
  uint32_t max_batch_items = 10000;
  // Node-wide, over all connections. 0 sizes each from the host at start-up:
  // bytes buffered in memory for clients, a quarter of physical memory;
  // bytes staged on disk, half the store volume's size; the volume's free
  // space staging never takes, a tenth of its size and at least 64 MiB.
  uint64_t max_buffered_bytes_total = 0;
  uint64_t max_staged_bytes_total = 0;
  uint64_t staging_free_space_reserve = 0;
  // Bytes all messages being received together hold in spill files on the
  // data disk when memory cannot hold them (0: a quarter of the data
  // volume's free space at start-up).
  uint64_t max_spilled_bytes_total = 0;
  // The health and admin HTTP port: its open connections in all and per
  // peer address (a connection over either is closed at accept), the time a
  // request has to arrive whole, headers and body (a new connection's first
  // from its accept, a later one from its first byte), and how long a kept
  // connection may wait for its next request. A timeout of 0 takes the
  // default.
  uint32_t http_max_connections = 128;
  uint32_t http_max_connections_per_ip = 32;
  uint32_t http_request_timeout_ms = 5000;
  uint32_t http_idle_timeout_ms = 15000;
  // The WebSocket port: the time a message has from its first bytes to
  // arrive whole (two minutes carry a largest, 16 MiB, message over a link
  // of 1.2 Mbit/s), the time a ping has to be answered, and the time queued
  // replies may go without a byte reaching the socket (a peer that reads at
  // all, however slowly, keeps it running; a minute lets a client send a
  // largest block's write over 1.2 Mbit/s before it reads the reply to its
  // previous request). A timeout of 0 takes the default.
  uint32_t ws_message_timeout_ms = 120000;
  uint32_t ws_pong_timeout_ms = 30000;
  uint32_t ws_write_timeout_ms = 60000;

  friend bool operator==(const LimitsConfig&, const LimitsConfig&) = default;
};

}  // namespace qel
