// Whole-answer checks of the history area. Each check takes the record of an answer (none when
// the answer had no body), judges `ok`, the flags and every item of the payload, and either hands
// back the payload or refuses the whole answer with HistoryAnswerRefused. Refused writes carry
// the flags the history layer branches on: a revision conflict is `conflict()`, never a text to
// parse.
#pragma once

#include "api/model/history_chat_state.h"
#include "api/model/history_key.h"
#include "api/model/history_record.h"
#include "core/failure/failure.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace api {

class HistoryAnswerRefused : public core::Failure
{
public:
    static constexpr std::uint32_t Destroyed = 1; // the key generation is gone on the server
    static constexpr std::uint32_t Conflict = 2; // another device wrote first: reload, retry
    static constexpr std::uint32_t Gone = 4; // the record was deleted on the server

    HistoryAnswerRefused(std::string message, std::string code, std::uint32_t flags = 0,
        std::optional<std::int64_t> currentRevision = {})
        : core::Failure(std::move(message), std::move(code), flags)
        , m_currentRevision(currentRevision)
    { }

    bool destroyed() const { return hasFlag(Destroyed); }
    bool conflict() const { return hasFlag(Conflict); }
    bool gone() const { return hasFlag(Gone); }
    // The stored revision of a chat state, when the server reported it with a conflict.
    std::optional<std::int64_t> currentRevision() const { return m_currentRevision; }

private:
    std::optional<std::int64_t> m_currentRevision;
};

inline constexpr std::size_t kMaxHistoryPageItems = 100;

// The identifiers of history answers: 8-4-4-4-12 hexadecimal digits in either case, with the
// version digit 0..8 and the variant digit 8, 9, a or b; the nil and the max UUID pass too.
bool isHistoryId(std::string_view text);

// One state or record as every answer must carry it.
void checkChatState(const EncryptedChatState &state);
void checkHistoryRecord(const EncryptedHistoryRecord &record);
// The creation sequence of a checked record: the server's, or its change sequence.
std::int64_t createdSequenceOf(const EncryptedHistoryRecord &record);

// A key share: present, generation 1 or more, canonical Base64 of exactly 32 bytes.
const HistoryKey &checkHistoryShare(const std::optional<HistoryKey> &key);

// getChatState: the state, or none when the server has none for the chat.
std::optional<EncryptedChatState> checkChatStateAnswer(
    const std::optional<ChatStateResponse> &answer);
// putChatState at `expectedRevision`: the stored state of this chat at expectedRevision + 1.
EncryptedChatState checkPutChatStateAnswer(const std::optional<ChatStateResponse> &answer,
    std::string_view peerId, std::int64_t expectedRevision);
// listChatStateChanges after `after`: at most 100 states in ascending sequence after the cursor,
// nextCursor the last of them (or `after` for an empty page, which may not claim more).
ChatStatesPage checkChatStatesAnswer(
    const std::optional<ChatStatesPageResponse> &answer, std::int64_t after);

// getHistoryRecord: the record under `recordId`, or none when the server has none.
std::optional<EncryptedHistoryRecord> checkHistoryRecordAnswer(
    const std::optional<GetHistoryRecordResponse> &answer, std::string_view recordId);
// putHistoryRecord: the stored copy of this record in this chat.
EncryptedHistoryRecord checkPutHistoryRecordAnswer(
    const std::optional<PutHistoryRecordResponse> &answer, std::string_view recordId,
    std::string_view peerId);
// listChatHistory before `before` (0: the newest page): at most 100 records of this chat in
// strictly descending creation sequence below `before`; nextCursor the last one's.
HistoryPage checkChatHistoryAnswer(
    const std::optional<HistoryPageResponse> &answer, std::string_view peerId, std::int64_t before);
// listHistoryChanges after `after`: at most 100 records of this chat in strictly ascending
// sequence after the cursor; nextCursor the last one's (or `after`).
HistoryPage checkHistoryChangesAnswer(
    const std::optional<HistoryPageResponse> &answer, std::int64_t after, std::string_view peerId);
// listHistoryDeletions after `after`: at most 100 marks with valid ids in strictly ascending
// sequence after the cursor; nextCursor the last one's (or `after`).
HistoryDeletionsPage checkDeletionsAnswer(
    const std::optional<HistoryDeletionsResponse> &answer, std::int64_t after);

} // namespace api
