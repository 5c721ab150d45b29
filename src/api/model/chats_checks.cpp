/*
 * Judges chat lists and message pages after they have been parsed, and throws ChatAnswerRefused at
 * the first rule that fails. Both checks go through the same refuse helper, which pairs a Russian
 * text for the user with a short code for the program. Nothing is repaired or skipped: a caller
 * gets either the complete answer or an exception. The functions share only constants, so calls do
 * not depend on each other.
 */
#include "api/model/chats_checks.h"

#include "core/encoding/base64.h"
#include "core/id/uuid.h"

namespace api {

namespace {

const char kChatListText[] = "Не удалось проверить список чатов.";
const char kSyncText[] = "Неверный ответ синхронизации.";
const char kSequenceText[] = "Нарушена последовательность сообщений.";
const char kCursorText[] = "Неверный курсор синхронизации.";
const char kPurgedText[] = "Очищенное сообщение содержит данные.";
const char kDeletedText[] = "Удалённое сообщение содержит данные.";

bool isId(std::string_view text)
{
    return core::Uuid::parse(text).has_value();
}

// Both ends are inclusive. A negative top makes the result false for every value.
bool within(std::int64_t value, std::int64_t top)
{
    return value >= 0 && value <= top;
}

// lastSequence is the ceiling for all the other numbers: with lastSequence 10, a readSequence of
// 10 passes and 11 fails. unreadCount has the same ceiling, since a chat cannot have more unread
// messages than messages.
bool validSummary(const ChatSummary &s)
{
    return isId(s.peerId) && isId(s.consentId) && s.lastSequence >= 0
        && within(s.lastIncomingSequence, s.lastSequence) && within(s.readSequence, s.lastSequence)
        && within(s.unreadCount, s.lastSequence) && within(s.peerDeliveredSequence, s.lastSequence)
        && within(s.peerReadSequence, s.lastSequence);
}

// Marked noreturn because callers rely on it not coming back: checkChatList dereferences the
// optional right after its first guard.
[[noreturn]] void refuse(const char *text, const char *code)
{
    throw ChatAnswerRefused(text, code);
}

} // namespace

// Counts from lead bytes without decoding or validating: a two-byte letter adds 1, a four-byte
// emoji adds 2, plain ASCII adds 1 per byte.
std::size_t utf16Length(std::string_view utf8)
{
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80)
            continue; // continuation byte
        units += byte >= 0xF0 ? 2 : 1; // four-byte sequences are surrogate pairs
    }
    return units;
}

std::vector<ChatSummary> checkChatList(const std::optional<ChatListResponse> &answer)
{
    // The order matters: the empty optional is ruled out before ok and chats are read through it.
    if (!answer || !answer->ok || answer->chats.size() > kMaxChatSummaries)
        refuse(kChatListText, "invalidChatList");
    for (const auto &summary : answer->chats) {
        if (!validSummary(summary))
            refuse(kChatListText, "invalidChatList");
    }
    return answer->chats;
}

const MessagesResponse &checkMessagesPage(const MessagesResponse &page, std::string_view peerId,
    std::string_view ownId, std::int64_t after)
{
    if (page.messages.size() > kMaxMessagesPerPage)
        refuse(kSyncText, "invalidSyncPage");
    // An empty page that claimed more, or moved the cursor, would make the puller ask again
    // without progress or jump over messages.
    if (page.messages.empty() && (page.hasMore || page.nextCursor != after))
        refuse(kSyncText, "invalidSyncPage");
    std::int64_t previous = after;
    for (const auto &m : page.messages) {
        const bool fromChat = m.senderId == peerId || m.senderId == ownId;
        // The INT64_MAX test comes first so that previous + 1 cannot overflow. With after = 40 the
        // first message must be 41 and the next 42; a repeated 41 or a jump to 43 is refused.
        if (previous == INT64_MAX || m.sequence != previous + 1 || !isId(m.messageId) || !fromChat
            || (m.messageType != 2 && m.messageType != 3)
            || utf16Length(m.ciphertext) > kMaxCiphertextUnits)
            refuse(kSequenceText, "sequenceBroken");
        previous = m.sequence;
        const bool deleted = m.deleted.value_or(false);
        // Purged is tested before deleted, and a message marked as both is refused. An absent flag
        // counts as false.
        if (m.purged.value_or(false)) {
            if (!m.ciphertext.empty() || deleted)
                refuse(kPurgedText, "purgedHasData");
        } else if (deleted) {
            if (!m.ciphertext.empty())
                refuse(kDeletedText, "deletedHasData");
        } else if (m.ciphertext.empty() || !core::base64::decode(m.ciphertext)) {
            refuse(kSequenceText, "sequenceBroken");
        }
    }
    // After messages 41 to 43 the cursor must be 43; anything higher would skip messages on the
    // next pull, anything lower would fetch some again.
    if (page.nextCursor != previous)
        refuse(kCursorText, "syncCursor");
    // This is the caller's own object, not a copy, so the reference lasts only as long as the page
    // that was passed in.
    return page;
}

} // namespace api
