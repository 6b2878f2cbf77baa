#pragma once

#include <cstdint>
#include <string_view>

namespace qel::protocol {

// The protocol's error codes. The enumerator name is the text sent as
// "code"; the numbers are stable and shared with every result record.
enum class ErrorCode : std::uint32_t {
  INVALID_INPUT = 0,
  INVALID_REQUEST = 1,
  INVALID_PAYLOAD = 2,
  UNSUPPORTED_PROTOCOL = 3,
  BLOCK_ID_INVALID = 4,
  NONCE_INVALID = 5,
  SIGNATURE_INVALID = 6,
  RELAY_REJECTED = 7,
  BLOCK_NOT_FOUND = 8,
  BLOCK_TOO_LARGE = 9,
  PAYLOAD_TOO_LARGE = 10,
  NO_SPACE = 11,
  META_CHAIN_PARENT_SEALED = 12,
  STORAGE_NETWORK_BLOCKLISTED = 13,
  STORAGE_DELETE_TOMBSTONE_ACTIVE = 14,
  STORAGE_DELETE_NOT_IMPLEMENTED = 15,
  BATCH_NOT_FOUND = 16,
  BATCH_LIMIT_EXCEEDED = 17,
  INCOMPLETE_BATCH = 18,
  STREAM_NOT_FOUND = 19,
  INCOMPLETE_STREAM = 20,
  ACK_INVALID = 21,
  CONFLICT = 22,
  NEED_MORE_BLOCKS = 23,
  TOTAL_MISMATCH = 24,
  INCOMPLETE = 25,
  STALE_REPLICA = 26,
  NO_WRITE_LEASE = 27,
  NOT_BLOCK_LEADER = 28,
  REPLICATION_TIMEOUT = 29,
  QUORUM_NOT_REACHED = 30,
  BAD_SYNC_SIGNATURE = 31,
  BAD_CHUNK_HASH = 32,
  BLOCK_DIVERGED = 33,
  BLOCK_QUARANTINED = 34,
  MANIFEST_BODY_MISMATCH = 35,
  BAD_ENTRY_HASH = 36,
  SYNC_PEER_UNAVAILABLE = 37,
  COMMIT_ALREADY_APPLIED = 38,
  COMMIT_BASE_MISMATCH = 39,
  PEER_NOT_TRUSTED = 40,
  PEER_TRANSPORT_UNAVAILABLE = 41,
  PEER_PROTOCOL_MISMATCH = 42,
  PEER_FEATURE_MISSING = 43,
  MTLS_REQUIRED = 44,
  MTLS_CERT_MISMATCH = 45,
  LEASE_REGISTRY_UNAVAILABLE = 46,
  LEASE_ACQUIRE_FAILED = 47,
  LEASE_RENEW_FAILED = 48,
  LEASE_LOST = 49,
  FENCING_TOKEN_EXPIRED = 50,
  STRICT_WRITE_TIMEOUT = 51,
  PEER_PREPARE_REJECTED = 52,
  PEER_APPLY_REJECTED = 53,
  PEER_ACK_INVALID = 54,
  COMMIT_ABORTED = 55,
  COMMIT_PREPARED_NOT_APPLIED = 56,
  DEGRADED_ASYNC_DISABLED = 57,
  RATE_LIMITED = 58,
  SERVICE_UNAVAILABLE = 59,
  TOO_MANY_CONNECTIONS = 60,
  IO_ERROR = 61,
  SYNC_FAILED = 62,
  // Also what a result record holds until something sets its code.
  INTERNAL_ERROR = 63,
};

// The wire name sent as "code". Every value above 62 gives "INTERNAL_ERROR".
// Pure; any thread.
std::string_view error_code_name(ErrorCode code);

// The operator-facing message (UTF-8, mostly Russian). Every value above 62
// gives the INTERNAL_ERROR message.
std::string_view error_code_message(ErrorCode code);

// The WebSocket close code that goes with an error reply: 1008 for
// RATE_LIMITED and TOO_MANY_CONNECTIONS, 1013 for SERVICE_UNAVAILABLE, 1011
// for INTERNAL_ERROR, 0 (keep the connection open) for every other value,
// values above 63 included. A caller that closes uses the code's name as the
// close reason.
std::uint16_t error_code_close_code(ErrorCode code);

}  // namespace qel::protocol
