/*
 * Gives an error code its name, its Russian message and, for a few codes, a WebSocket close code.
 * Name and message come from one constant table read through info_of, which takes the code's
 * number as the row and falls back to the last row beyond the end. The close code is chosen by a
 * separate switch, so a new code may need an entry in both places. No state is kept between calls.
 */
#include "protocol/error_code.h"

#include <array>

namespace qel::protocol {
namespace {

// One row of the table. Rows are found by position alone, so a new code's row must stand where its
// enum number says, and the array size must grow with it. If the size were larger than the number
// of rows written, the rest would hold an empty name and message, and the fallback row would be
// one of them.
struct ErrorCodeInfo {
  std::string_view name;
  std::string_view message;
};

// Indexed by the code's number; the last row is INTERNAL_ERROR.
constexpr std::array<ErrorCodeInfo, 64> kErrorCodes = {{
    {"INVALID_INPUT", "Некорректные поля запроса"},
    {"INVALID_REQUEST", "Семантически невалидный запрос"},
    {"INVALID_PAYLOAD", "Некорректный payload"},
    {"UNSUPPORTED_PROTOCOL", "Только Protocol v3 поддерживается"},
    {"BLOCK_ID_INVALID", "Некорректный block_id"},
    {"NONCE_INVALID", "Некорректный или истёкший nonce_id"},
    {"SIGNATURE_INVALID", "Подпись не прошла валидацию"},
    {"RELAY_REJECTED", "Relay отклонил запрос"},
    {"BLOCK_NOT_FOUND", "Блок не найден"},
    {"BLOCK_TOO_LARGE", "Превышен лимит размера блока"},
    {"PAYLOAD_TOO_LARGE", "Превышен лимит размера payload"},
    {"NO_SPACE", "Недостаточно места в блоке"},
    {"META_CHAIN_PARENT_SEALED", "Meta-chain parent уже закрыт опубликованной ссылкой"},
    {"STORAGE_NETWORK_BLOCKLISTED", "Блок заблокирован сетевой политикой"},
    {"STORAGE_DELETE_TOMBSTONE_ACTIVE", "Для блока активен delete tombstone"},
    {"STORAGE_DELETE_NOT_IMPLEMENTED", "Физическое удаление payload ещё не включено"},
    {"BATCH_NOT_FOUND", "Batch сессия не найдена"},
    {"BATCH_LIMIT_EXCEEDED", "Превышены лимиты batch запроса"},
    {"INCOMPLETE_BATCH", "Batch завершён до получения всех данных"},
    {"STREAM_NOT_FOUND", "Append stream не найден"},
    {"INCOMPLETE_STREAM", "Append stream завершён преждевременно"},
    {"ACK_INVALID", "Некорректный ACK"},
    {"CONFLICT", "CAS-конфликт размера блока"},
    {"NEED_MORE_BLOCKS", "Недостаточно блоков для размещения"},
    {"TOTAL_MISMATCH", "bytes и total_bytes не совпадают"},
    {"INCOMPLETE", "Передача данных не завершена"},
    {"STALE_REPLICA", "Локальная реплика устарела, repair не выполнен"},
    {"NO_WRITE_LEASE", "Нода не владеет активным write lease для блока"},
    {"NOT_BLOCK_LEADER", "Нода не является write-leader для блока"},
    {"REPLICATION_TIMEOUT", "Истёк таймаут репликации commit"},
    {"QUORUM_NOT_REACHED", "Не достигнут quorum реплик для write"},
    {"BAD_SYNC_SIGNATURE", "Подпись sync-manifest не прошла проверку"},
    {"BAD_CHUNK_HASH", "Hash полученного sync chunk не совпал"},
    {"BLOCK_DIVERGED", "Блок разошёлся на конфликтные revisions"},
    {"BLOCK_QUARANTINED", "Блок помещён в карантин после проверки целостности"},
    {"MANIFEST_BODY_MISMATCH", "Содержимое блока не совпадает с manifest hash"},
    {"BAD_ENTRY_HASH", "Hash mergeable append entry не совпал"},
    {"SYNC_PEER_UNAVAILABLE", "Storage peer недоступен"},
    {"COMMIT_ALREADY_APPLIED", "Commit уже применён"},
    {"COMMIT_BASE_MISMATCH", "Base head commit не совпадает с локальным состоянием"},
    {"PEER_NOT_TRUSTED", "Storage peer не прошёл проверку доверия"},
    {"PEER_TRANSPORT_UNAVAILABLE", "Peer transport недоступен"},
    {"PEER_PROTOCOL_MISMATCH", "Peer использует несовместимый sync protocol"},
    {"PEER_FEATURE_MISSING", "Peer не поддерживает обязательную sync feature"},
    {"MTLS_REQUIRED", "Для peer transport требуется mTLS"},
    {"MTLS_CERT_MISMATCH", "TLS fingerprint peer не совпал с registry"},
    {"LEASE_REGISTRY_UNAVAILABLE", "Lease registry недоступен"},
    {"LEASE_ACQUIRE_FAILED", "Не удалось получить write lease"},
    {"LEASE_RENEW_FAILED", "Не удалось продлить write lease"},
    {"LEASE_LOST", "Write lease потерян до quorum apply"},
    {"FENCING_TOKEN_EXPIRED", "Commit создан старым fencing token"},
    {"STRICT_WRITE_TIMEOUT", "Истёк timeout strict quorum write"},
    {"PEER_PREPARE_REJECTED", "Peer отклонил prepare commit"},
    {"PEER_APPLY_REJECTED", "Peer отклонил apply commit"},
    {"PEER_ACK_INVALID", "Peer ACK не прошёл проверку"},
    {"COMMIT_ABORTED", "Commit был abort-нут"},
    {"COMMIT_PREPARED_NOT_APPLIED", "Commit prepared, но ещё не applied"},
    {"DEGRADED_ASYNC_DISABLED", "Degraded async режим выключен"},
    {"RATE_LIMITED", "Превышен rate limit"},
    {"SERVICE_UNAVAILABLE", "Сервис перегружен"},
    {"TOO_MANY_CONNECTIONS", "Превышен лимит соединений"},
    {"IO_ERROR", "Ошибка файловой системы"},
    {"SYNC_FAILED", "Ошибка синхронизации"},
    {"INTERNAL_ERROR", "Внутренняя ошибка сервера"},
}};

const ErrorCodeInfo& info_of(ErrorCode code) {
  const auto index = static_cast<std::uint32_t>(code);
  // The unsigned cast above turns a negative number into a large one, so a single comparison
  // bounds the index. With 64 rows, 63 reads INTERNAL_ERROR as its own row, while 64 or 200 reads
  // it as the fallback.
  return kErrorCodes[index < kErrorCodes.size() ? index : kErrorCodes.size() - 1];
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run of the program.
std::string_view error_code_name(ErrorCode code) { return info_of(code).name; }

std::string_view error_code_message(ErrorCode code) { return info_of(code).message; }

// A result of 0 means no close code; WebSocket codes start at 1000, so it cannot be mistaken for
// one. The switch looks at the code itself and not at its table row: a number beyond the table is
// named INTERNAL_ERROR but gives 0 here, not 1011.
std::uint16_t error_code_close_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::RATE_LIMITED:
    case ErrorCode::TOO_MANY_CONNECTIONS:
      return 1008;  // policy violation
    case ErrorCode::SERVICE_UNAVAILABLE:
      return 1013;  // try again later
    case ErrorCode::INTERNAL_ERROR:
      return 1011;  // internal error
    // A code added to the enum lands here until it gets a case of its own, and with a default
    // present compilers usually do not point that out.
    default:
      return 0;
  }
}

}  // namespace qel::protocol
