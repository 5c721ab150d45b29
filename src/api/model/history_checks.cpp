/*
 * Judges parsed history answers before the caller may use them. A check first settles the envelope
 * (body present, ok, errors), then the form of the items, then how they fit the request: the id
 * asked for, the revision expected or the cursor sent. Failures leave through refuse(), which
 * throws, so a page with one bad item is refused whole and no part of it is handed back. The
 * functions keep no state between calls; the caller passes in the cursor or revision it used for
 * the request.
 */
#include "api/model/history_checks.h"

#include "core/encoding/base64.h"

#include <algorithm>

namespace api {

namespace {

const char kUnverified[] = "Не удалось проверить ответ сервера.";
const char kBadState[] = "Сервер вернул повреждённое состояние чата.";
const char kBadRecord[] = "Сервер вернул повреждённую запись истории.";
const char kStateUnverified[] = "Не удалось проверить состояние чата.";
const char kOtherRecord[] = "Сервер вернул другую запись истории.";
const char kNoRecord[] = "Ответ сервера не содержит записи истории.";

// Being noreturn, a call ends the check: the lines after a guard may dereference the optionals it
// tested.
[[noreturn]] void refuse(const char *text, const char *code, std::uint32_t flags = 0,
    std::optional<std::int64_t> currentRevision = {})
{
    throw HistoryAnswerRefused(text, code, flags, currentRevision);
}

// Plain range tests keep this independent of the locale and defined for negative char values, so a
// non-ASCII byte is simply not a digit.
bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Folds three cases into false: no errors object, a flag that is absent, and a flag sent as false.
// The member pointer lets one helper serve the different error structs.
template <class E> bool flag(const std::optional<E> &errors, std::optional<bool> E::*member)
{
    return errors && ((*errors).*member).value_or(false);
}

} // namespace

bool isHistoryId(std::string_view text)
{
    // 32 digits and 4 dashes. Testing the length first also keeps the fixed indexes 14 and 19
    // below in range.
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The groups of 8-4-4-4-12 put the dashes at 8, 8+5 = 13, 18 and 23; a dash anywhere else
        // fails as a non-digit.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i]))
            return false;
    }
    const auto all = [&](char a, char b) {
        return std::all_of(
            text.begin(), text.end(), [&](char c) { return c == '-' || c == a || c == b; });
    };
    // The nil and max UUIDs must pass here, because the digit tests below would reject them: nil
    // has variant digit 0, max has version digit f.
    if (all('0', '0') || all('f', 'F'))
        return true;
    const char version = text[14];
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves '8' (0x38) as it is, since
    // digits already have that bit. The loop above has ruled out other characters.
    const char variant = static_cast<char>(text[19] | 0x20); // lower case
    return version >= '0' && version <= '8'
        && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

void checkChatState(const EncryptedChatState &state)
{
    if (!isHistoryId(state.peerId) || state.keyGeneration < 1 || state.revision < 1
        || state.sequence < 1)
        refuse(kBadState, "invalidChatState");
}

void checkHistoryRecord(const EncryptedHistoryRecord &record)
{
    // A record cannot have been created later in the numbering than its latest change: with
    // sequence 9, a creation number of 4 or 9 fits, 0 or 10 does not, and none is accepted.
    const bool createdFits = !record.createdSequence
        || (*record.createdSequence >= 1 && *record.createdSequence <= record.sequence);
    if (!isHistoryId(record.recordId) || !isHistoryId(record.peerId) || record.sequence < 1
        || record.revision < 1 || record.keyGeneration < 1 || !createdFits)
        refuse(kBadRecord, "invalidHistoryRecord");
}

// On a record that passed checkHistoryRecord the result lies between 1 and its sequence, whichever
// of the two numbers it comes from.
std::int64_t createdSequenceOf(const EncryptedHistoryRecord &record)
{
    return record.createdSequence.value_or(record.sequence);
}

// Returns a reference into the argument, not a copy, so the optional must outlive its use; with a
// temporary it dangles once the full expression ends.
const HistoryKey &checkHistoryShare(const std::optional<HistoryKey> &key)
{
    if (!key || key->generation < 1)
        refuse("Ответ сервера не содержит ключа истории.", "noHistoryKey");
    // Decoded only to judge the length; the caller receives the share still in Base64.
    const auto bytes = core::base64::decode(key->share);
    if (!bytes || bytes->size() != 32)
        refuse("Сервер вернул повреждённый ключ истории.", "invalidHistoryKey");
    return *key;
}

std::optional<EncryptedChatState> checkChatStateAnswer(
    const std::optional<ChatStateResponse> &answer)
{
    // A missing body skips this branch and is refused below. notFound has to be read here, since a
    // chat without a state also comes with ok false and would otherwise count as a failure.
    if (answer && !answer->ok) {
        if (flag(answer->errors, &ChatStateErrors::notFound))
            return std::nullopt;
        refuse("Сервер отклонил чтение состояния чата.", "chatStateRefused");
    }
    if (!answer || !answer->state || answer->errors)
        refuse(kStateUnverified, "chatStateUnverified");
    checkChatState(*answer->state);
    return answer->state;
}

EncryptedChatState checkPutChatStateAnswer(const std::optional<ChatStateResponse> &answer,
    std::string_view peerId, std::int64_t expectedRevision)
{
    if (answer && !answer->ok) {
        const bool keyChanged = flag(answer->errors, &ChatStateErrors::keyChanged);
        const bool conflict = flag(answer->errors, &ChatStateErrors::revisionConflict);
        // Collected before the first throw so that the exception keeps both facts. If the key
        // changed and the revision conflicts, flags is 1 | 2 = 3: the code is keyChanged, yet
        // conflict() is true as well.
        const std::uint32_t flags = (keyChanged ? HistoryAnswerRefused::Destroyed : 0u)
            | (conflict ? HistoryAnswerRefused::Conflict : 0u);
        // Passed along with each refusal in this branch, and stays none when the server sent no
        // errors or no revision.
        const auto current = answer->errors ? answer->errors->currentRevision : std::nullopt;
        if (keyChanged)
            refuse("История уничтожена на сервере.", "keyChanged", flags, current);
        if (conflict)
            refuse(
                "Состояние чата изменено другим устройством.", "revisionConflict", flags, current);
        refuse("Сервер отклонил состояние чата.", "chatStateRefused", flags, current);
    }
    if (!answer || !answer->state || answer->errors)
        refuse(kStateUnverified, "chatStateUnverified");
    const auto &state = *answer->state;
    checkChatState(state);
    // An exact comparison: isHistoryId takes either case, but an id echoed in a different case
    // than the one sent is refused.
    if (state.peerId != peerId)
        refuse("Сервер вернул состояние другого чата.", "otherChatState");
    // The INT64_MAX test must stay first, since adding 1 to it would be signed overflow. A first
    // write with expectedRevision 0 has to come back as revision 1.
    if (expectedRevision == INT64_MAX || state.revision != expectedRevision + 1)
        refuse("Сервер вернул неверную ревизию состояния.", "stateRevision");
    return state;
}

ChatStatesPage checkChatStatesAnswer(
    const std::optional<ChatStatesPageResponse> &answer, std::int64_t after)
{
    if (!answer || !answer->ok || answer->errors || !answer->page)
        refuse("Не удалось проверить изменения чатов.", "chatStatesUnverified");
    const auto &page = *answer->page;
    if (page.states.size() > kMaxHistoryPageItems)
        refuse("Неверная страница состояний чатов.", "chatStatesPage");
    // Starting from the request's cursor lets one comparison cover the first state and the later
    // ones. After 10, the sequences 12, 15 pass and leave 15; a 10 or a second 12 is refused.
    std::int64_t cursor = after;
    for (const auto &state : page.states) {
        checkChatState(state);
        if (state.sequence <= cursor)
            refuse("Неверная лента состояний чатов.", "chatStatesOrder");
        cursor = state.sequence;
    }
    // For an empty page cursor is still `after`, so nextCursor must not move. An empty page
    // claiming more would have the caller ask for the same cursor again and again.
    if (page.nextCursor != cursor || (page.states.empty() && page.hasMore))
        refuse("Неверная страница состояний чатов.", "chatStatesPage");
    return page;
}

std::optional<EncryptedHistoryRecord> checkHistoryRecordAnswer(
    const std::optional<GetHistoryRecordResponse> &answer, std::string_view recordId)
{
    if (answer && !answer->ok) {
        // Unlike the chat-state check, this also wants the record to be absent: notFound beside a
        // record contradicts itself and is refused.
        if (flag(answer->errors, &GetHistoryRecordErrors::notFound) && !answer->record)
            return std::nullopt;
        refuse("Сервер отклонил чтение записи истории.", "historyRecordRefused");
    }
    if (!answer || answer->errors)
        refuse(kUnverified, "historyUnverified");
    if (!answer->record)
        refuse(kNoRecord, "noHistoryRecord");
    checkHistoryRecord(*answer->record);
    if (answer->record->recordId != recordId)
        refuse(kOtherRecord, "otherHistoryRecord");
    return answer->record;
}

EncryptedHistoryRecord checkPutHistoryRecordAnswer(
    const std::optional<PutHistoryRecordResponse> &answer, std::string_view recordId,
    std::string_view peerId)
{
    if (answer && !answer->ok) {
        const bool keyChanged = flag(answer->errors, &PutHistoryRecordErrors::keyChanged);
        // All three bits are gathered before the code is chosen, so a refusal names one cause but
        // can carry several.
        const std::uint32_t flags = (keyChanged ? HistoryAnswerRefused::Destroyed : 0u)
            | (flag(answer->errors, &PutHistoryRecordErrors::revisionConflict)
                    ? HistoryAnswerRefused::Conflict
                    : 0u)
            | (flag(answer->errors, &PutHistoryRecordErrors::recordDeleted)
                    ? HistoryAnswerRefused::Gone
                    : 0u);
        // The key change outranks the other causes, then an invalid record, which has no bit of
        // its own and is told by its code alone.
        if (keyChanged)
            refuse("Ключ истории уничтожен на сервере.", "keyChanged", flags);
        if (flag(answer->errors, &PutHistoryRecordErrors::invalidRecord))
            refuse("Сервер отклонил запись истории.", "invalidRecord", flags);
        // If the record was deleted and the revision conflicts too, flags is 4 | 2 = 6 and the
        // code is recordDeleted.
        refuse("Запись истории изменена раньше.",
            (flags & HistoryAnswerRefused::Gone) ? "recordDeleted" : "revisionConflict", flags);
    }
    if (!answer || answer->errors)
        refuse(kUnverified, "historyUnverified");
    if (!answer->record)
        refuse(kNoRecord, "noHistoryRecord");
    checkHistoryRecord(*answer->record);
    if (answer->record->recordId != recordId || answer->record->peerId != peerId)
        refuse(kOtherRecord, "otherHistoryRecord");
    return *answer->record;
}

HistoryPage checkChatHistoryAnswer(
    const std::optional<HistoryPageResponse> &answer, std::string_view peerId, std::int64_t before)
{
    if (!answer || (answer->ok && answer->errors))
        refuse(kUnverified, "historyUnverified");
    if (!answer->ok || !answer->page)
        refuse("Сервер отклонил загрузку истории.", "chatHistoryRefused");
    const auto &page = *answer->page;
    if (page.records.size() > kMaxHistoryPageItems)
        refuse("Неверный ответ загрузки истории.", "chatHistoryPage");
    // Runs over the whole page before any order test, because createdSequenceOf relies on checked
    // records.
    for (const auto &record : page.records)
        checkHistoryRecord(record);
    // An empty page has to echo `before` and claim no more. A latestSequence of 0 is allowed, a
    // negative one is not.
    if ((page.records.empty() && (page.hasMore || page.nextCursor != before))
        || (page.latestSequence && *page.latestSequence < 0))
        refuse("Неверный ответ загрузки истории.", "chatHistoryPage");
    // Stays none for the newest page: taking 0 as the bound would refuse the first record, whose
    // creation number is at least 1. With before = 50, the numbers 49, 30 pass and a 50 is
    // refused.
    std::optional<std::int64_t> previous;
    if (before != 0)
        previous = before;
    for (const auto &record : page.records) {
        const auto created = createdSequenceOf(record);
        if (record.peerId != peerId || (previous && created >= *previous))
            refuse("Нарушен порядок записей истории.", "chatHistoryOrder");
        previous = created;
    }
    // The cursor follows creation, not change: a last record with sequence 80 and creation number
    // 30 needs nextCursor 30. The empty test keeps back() off an empty vector.
    if (!page.records.empty() && page.nextCursor != createdSequenceOf(page.records.back()))
        refuse("Неверный курсор истории.", "chatHistoryCursor");
    return page;
}

HistoryPage checkHistoryChangesAnswer(
    const std::optional<HistoryPageResponse> &answer, std::int64_t after, std::string_view peerId)
{
    if (!answer || !answer->ok || answer->errors || !answer->page)
        refuse("Не удалось проверить изменения истории.", "historyChangesUnverified");
    const auto &page = *answer->page;
    if (page.records.size() > kMaxHistoryPageItems)
        refuse("Неверная страница изменений истории.", "historyChangesPage");
    std::int64_t cursor = after;
    for (const auto &record : page.records) {
        checkHistoryRecord(record);
        // Ordered by change sequence, where checkChatHistoryAnswer goes by creation. A record of
        // another chat is refused with the same code as a wrong order.
        if (record.sequence <= cursor || record.peerId != peerId)
            refuse("Нарушен порядок изменений истории.", "historyChangesOrder");
        cursor = record.sequence;
    }
    if (page.nextCursor != cursor || (page.records.empty() && page.hasMore))
        refuse("Неверная страница изменений истории.", "historyChangesPage");
    return page;
}

HistoryDeletionsPage checkDeletionsAnswer(
    const std::optional<HistoryDeletionsResponse> &answer, std::int64_t after)
{
    if (!answer || !answer->ok || answer->errors || !answer->page)
        refuse("Не удалось проверить удаления истории.", "deletionsUnverified");
    const auto &page = *answer->page;
    if (page.records.size() > kMaxHistoryPageItems)
        refuse("Неверный курсор удалений.", "deletionsCursor");
    std::int64_t cursor = after;
    for (const auto &mark : page.records) {
        // The peerId is tested for form only, as the request names no chat; marks of different
        // chats may share a page, and the caller must sort them by peerId.
        if (mark.sequence <= cursor || !isHistoryId(mark.recordId) || !isHistoryId(mark.peerId))
            refuse("Неверная отметка удаления.", "invalidDeletion");
        cursor = mark.sequence;
    }
    if (page.nextCursor != cursor || (page.records.empty() && page.hasMore))
        refuse("Неверный курсор удалений.", "deletionsCursor");
    return page;
}

} // namespace api
