/*
 * Pins the table behind ErrorCode: for a numeric code, the name, the message and the close code
 * that the three lookup functions return. The rows go by number and the enumerator test ties a
 * sample of names to numbers, so the two together notice when the enum and the table drift apart.
 * The last test covers numbers beyond the table, which borrow the texts of INTERNAL_ERROR but not
 * its close code. The tests keep no state and can run in any order.
 */
#include "protocol/error_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace qel::protocol {
namespace {

// One expected row. The views point at string literals, which live for the whole program, so the
// table can be constexpr and copies nothing.
struct ErrorCodeRow {
  // Cast to ErrorCode in the loop below. The rows count from 0 to 63 without a gap, which makes 64
  // the first number past the table.
  std::uint32_t number;
  std::string_view name;
  std::string_view message;
  // Zero means that the error does not close the connection. Four rows differ: 58 and 60 with
  // 1008, 59 with 1013 and 63 with 1011.
  std::uint16_t close_code;
};

// The wire contract, row by row: clients match on names and operators read
// the messages, so both must stay byte for byte.
constexpr ErrorCodeRow kRows[] = {
    {0, "INVALID_INPUT", "Некорректные поля запроса", 0},
    {1, "INVALID_REQUEST", "Семантически невалидный запрос", 0},
    {2, "INVALID_PAYLOAD", "Некорректный payload", 0},
    {3, "UNSUPPORTED_PROTOCOL", "Только Protocol v3 поддерживается", 0},
    {4, "BLOCK_ID_INVALID", "Некорректный block_id", 0},
    {5, "NONCE_INVALID", "Некорректный или истёкший nonce_id", 0},
    {6, "SIGNATURE_INVALID", "Подпись не прошла валидацию", 0},
    {7, "RELAY_REJECTED", "Relay отклонил запрос", 0},
    {8, "BLOCK_NOT_FOUND", "Блок не найден", 0},
    {9, "BLOCK_TOO_LARGE", "Превышен лимит размера блока", 0},
    {10, "PAYLOAD_TOO_LARGE", "Превышен лимит размера payload", 0},
    {11, "NO_SPACE", "Недостаточно места в блоке", 0},
    {12, "META_CHAIN_PARENT_SEALED", "Meta-chain parent уже закрыт опубликованной ссылкой", 0},
    {13, "STORAGE_NETWORK_BLOCKLISTED", "Блок заблокирован сетевой политикой", 0},
    {14, "STORAGE_DELETE_TOMBSTONE_ACTIVE", "Для блока активен delete tombstone", 0},
    {15, "STORAGE_DELETE_NOT_IMPLEMENTED", "Физическое удаление payload ещё не включено", 0},
    {16, "BATCH_NOT_FOUND", "Batch сессия не найдена", 0},
    {17, "BATCH_LIMIT_EXCEEDED", "Превышены лимиты batch запроса", 0},
    {18, "INCOMPLETE_BATCH", "Batch завершён до получения всех данных", 0},
    {19, "STREAM_NOT_FOUND", "Append stream не найден", 0},
    {20, "INCOMPLETE_STREAM", "Append stream завершён преждевременно", 0},
    {21, "ACK_INVALID", "Некорректный ACK", 0},
    {22, "CONFLICT", "CAS-конфликт размера блока", 0},
    {23, "NEED_MORE_BLOCKS", "Недостаточно блоков для размещения", 0},
    {24, "TOTAL_MISMATCH", "bytes и total_bytes не совпадают", 0},
    {25, "INCOMPLETE", "Передача данных не завершена", 0},
    {26, "STALE_REPLICA", "Локальная реплика устарела, repair не выполнен", 0},
    {27, "NO_WRITE_LEASE", "Нода не владеет активным write lease для блока", 0},
    {28, "NOT_BLOCK_LEADER", "Нода не является write-leader для блока", 0},
    {29, "REPLICATION_TIMEOUT", "Истёк таймаут репликации commit", 0},
    {30, "QUORUM_NOT_REACHED", "Не достигнут quorum реплик для write", 0},
    {31, "BAD_SYNC_SIGNATURE", "Подпись sync-manifest не прошла проверку", 0},
    {32, "BAD_CHUNK_HASH", "Hash полученного sync chunk не совпал", 0},
    {33, "BLOCK_DIVERGED", "Блок разошёлся на конфликтные revisions", 0},
    {34, "BLOCK_QUARANTINED", "Блок помещён в карантин после проверки целостности", 0},
    {35, "MANIFEST_BODY_MISMATCH", "Содержимое блока не совпадает с manifest hash", 0},
    {36, "BAD_ENTRY_HASH", "Hash mergeable append entry не совпал", 0},
    {37, "SYNC_PEER_UNAVAILABLE", "Storage peer недоступен", 0},
    {38, "COMMIT_ALREADY_APPLIED", "Commit уже применён", 0},
    {39, "COMMIT_BASE_MISMATCH", "Base head commit не совпадает с локальным состоянием", 0},
    {40, "PEER_NOT_TRUSTED", "Storage peer не прошёл проверку доверия", 0},
    {41, "PEER_TRANSPORT_UNAVAILABLE", "Peer transport недоступен", 0},
    {42, "PEER_PROTOCOL_MISMATCH", "Peer использует несовместимый sync protocol", 0},
    {43, "PEER_FEATURE_MISSING", "Peer не поддерживает обязательную sync feature", 0},
    {44, "MTLS_REQUIRED", "Для peer transport требуется mTLS", 0},
    {45, "MTLS_CERT_MISMATCH", "TLS fingerprint peer не совпал с registry", 0},
    {46, "LEASE_REGISTRY_UNAVAILABLE", "Lease registry недоступен", 0},
    {47, "LEASE_ACQUIRE_FAILED", "Не удалось получить write lease", 0},
    {48, "LEASE_RENEW_FAILED", "Не удалось продлить write lease", 0},
    {49, "LEASE_LOST", "Write lease потерян до quorum apply", 0},
    {50, "FENCING_TOKEN_EXPIRED", "Commit создан старым fencing token", 0},
    {51, "STRICT_WRITE_TIMEOUT", "Истёк timeout strict quorum write", 0},
    {52, "PEER_PREPARE_REJECTED", "Peer отклонил prepare commit", 0},
    {53, "PEER_APPLY_REJECTED", "Peer отклонил apply commit", 0},
    {54, "PEER_ACK_INVALID", "Peer ACK не прошёл проверку", 0},
    {55, "COMMIT_ABORTED", "Commit был abort-нут", 0},
    {56, "COMMIT_PREPARED_NOT_APPLIED", "Commit prepared, но ещё не applied", 0},
    {57, "DEGRADED_ASYNC_DISABLED", "Degraded async режим выключен", 0},
    {58, "RATE_LIMITED", "Превышен rate limit", 1008},
    {59, "SERVICE_UNAVAILABLE", "Сервис перегружен", 1013},
    {60, "TOO_MANY_CONNECTIONS", "Превышен лимит соединений", 1008},
    {61, "IO_ERROR", "Ошибка файловой системы", 0},
    {62, "SYNC_FAILED", "Ошибка синхронизации", 0},
    {63, "INTERNAL_ERROR", "Внутренняя ошибка сервера", 1011},
};

TEST(ErrorCodeTable, EveryCodeHasItsNameMessageAndCloseCode) {
  // The loop goes by the rows, not by the enum, so a new code is checked only once it has a row of
  // its own here.
  for (const auto& row : kRows) {
    // Built from the number, not from an enumerator, so this test alone would not notice two
    // enumerators that changed places.
    const auto code = static_cast<ErrorCode>(row.number);
    // The rows share the same three checks, so the trace is what tells which number failed.
    SCOPED_TRACE(row.number);
    // These are EXPECT checks, so one run reports all wrong columns of all rows instead of
    // stopping at the first.
    EXPECT_EQ(error_code_name(code), row.name);
    EXPECT_EQ(error_code_message(code), row.message);
    EXPECT_EQ(error_code_close_code(code), row.close_code);
  }
}

// The first, the last and a few numbers between them are enough to catch a shift: if the
// enumerators count up by themselves, one inserted after CONFLICT would move COMMIT_BASE_MISMATCH
// from 39 to 40.
TEST(ErrorCodeTable, EnumeratorsMatchTheirNumbers) {
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorCode::INVALID_INPUT), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorCode::CONFLICT), 22u);
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorCode::COMMIT_BASE_MISMATCH), 39u);
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorCode::SERVICE_UNAVAILABLE), 59u);
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorCode::SYNC_FAILED), 62u);
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorCode::INTERNAL_ERROR), 63u);
}

TEST(ErrorCodeTable, ValuesPastTheTableFallBackToInternalErrorWithoutClosing) {
  // 64 is the closest miss, where a bounds check that is off by one would show, and 0xFFFFFFFF is
  // the largest 32-bit value. A new code numbered 64 would have to leave this list and get a row
  // above.
  for (std::uint32_t number : {64u, 100u, 1000u, 0xFFFFFFFFu}) {
    const auto code = static_cast<ErrorCode>(number);
    SCOPED_TRACE(number);
    EXPECT_EQ(error_code_name(code), "INTERNAL_ERROR");
    EXPECT_EQ(error_code_message(code), "Внутренняя ошибка сервера");
    // This is where an unknown number differs from the real INTERNAL_ERROR: code 63 gives 1011,
    // but 64 gives 0, so an unrecognised value does not end the connection.
    EXPECT_EQ(error_code_close_code(code), 0);
  }
}

}  // namespace
}  // namespace qel::protocol
