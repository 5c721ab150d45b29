/*
 * Sends the history requests and lets only checked answers through. A call first builds its
 * headers, which throws before anything is sent if the PIN credentials no longer hold. guarded()
 * then awaits the generated operation and translates HTTP failures, after which the method
 * examines the body: a refusal is sorted by its error flags, and a contradictory or incomplete
 * answer throws. stateOf, recordOf and shareOf check the values while copying them into the wire
 * types. PIN refusals can arrive both as an HTTP status and inside a body, so key() and
 * createKey() handle them a second time.
 */
#include "features/history/data/history_api.h"

#include "api/model/history_checks.h"
#include "api/operations/history_api.h"
#include "api/serializer_registry.h"
#include "core/network/pin_headers.h"
#include "features/history/crypto/lenient_base64.h"
#include "features/history/data/history_http_failure.h"

#include <algorithm>
#include <sodium.h>

namespace history {

namespace {

const char kLocked[] = "Приложение заблокировано. Введите PIN.";
const char kPinChanged[] = "PIN изменён на другом устройстве. Введите новый PIN.";
const char kUnverified[] = "Не удалось проверить ответ сервера.";
const char kStateUnverified[] = "Не удалось проверить состояние чата.";
const char kBadState[] = "Сервер вернул повреждённое состояние чата.";
const char kBadRecord[] = "Сервер вернул повреждённую запись истории.";
const char kOtherRecord[] = "Сервер вернул другую запись истории.";
const char kNoRecord[] = "Ответ сервера не содержит записи истории.";

// An error flag the server left out counts as not set.
bool flag(const std::optional<bool> &value)
{
    return value.value_or(false);
}

// Generations, revisions and sequences count from 1, so a zero or negative number marks the state
// as damaged. The ciphertext is passed on unread.
ChatStateWire stateOf(const api::EncryptedChatState &s)
{
    if (!api::isHistoryId(s.peerId) || s.keyGeneration < 1 || s.revision < 1 || s.sequence < 1)
        throw HistoryFailure(kBadState);
    return {s.peerId, s.keyGeneration, s.revision, s.sequence, s.ciphertext};
}

// A record cannot have been created after its latest change: with sequence 7, a createdSequence of
// 1 to 7 passes and 8 is refused. When the field is absent, the record's own sequence stands in
// for it.
HistoryRecordWire recordOf(const api::EncryptedHistoryRecord &r)
{
    const bool createdFits
        = !r.createdSequence || (*r.createdSequence >= 1 && *r.createdSequence <= r.sequence);
    if (!api::isHistoryId(r.recordId) || !api::isHistoryId(r.peerId) || r.sequence < 1
        || r.revision < 1 || r.keyGeneration < 1 || !createdFits)
        throw HistoryFailure(kBadRecord);
    return {r.recordId, r.peerId, r.keyGeneration, r.revision, r.sequence,
        r.createdSequence.value_or(r.sequence), r.ciphertext, r.photoId};
}

// Gives the server's share as exactly 32 secret bytes. A missing key, a generation below 1,
// unreadable Base64 and a wrong length all throw, so callers never see a partial share.
HistoryShare shareOf(const std::optional<api::HistoryKey> &key)
{
    if (!key || key->generation < 1)
        throw HistoryFailure("Ответ сервера не содержит ключа истории.");
    auto bytes = decodeBase64(key->share);
    if (!bytes || bytes->size() != 32) {
        // The decoded vector is ordinary memory that is freed without being cleared, so it is
        // wiped here on the failing path and again below once SecretBytes has been built from it.
        if (bytes)
            sodium_memzero(bytes->data(), bytes->size());
        throw HistoryFailure("Сервер вернул повреждённый ключ истории.");
    }
    HistoryShare share {key->generation, core::SecretBytes(*bytes)};
    sodium_memzero(bytes->data(), bytes->size());
    return share;
}

// The four codes that speak of the PIN. An empty code matches none of them.
bool isPinCode(const std::optional<std::string> &code)
{
    return code
        && (*code == "pinChanged" || *code == "pinRequired" || *code == "pinInvalid"
            || *code == "pinLocked");
}

// Runs one generated operation and turns the HTTP client's failure into the history's.
template <class R>
QCoro::Task<api::Response<R>> guarded(
    QCoro::Task<api::Response<R>> task, bool grant, std::function<void()> onPinChanged)
{
    // Each branch of the handler fills this, and it is thrown after the handler has ended. The
    // dereference at the end therefore has a value whenever it is reached.
    std::optional<HistoryFailure> failure;
    try {
        auto response = co_await std::move(task);
        co_return response;
    } catch (const core::HttpFailure &e) {
        const auto &answer = e.response();
        // A failure without a usable status is treated as 500 here, so it can match neither the
        // 401 nor the 403 rule.
        const int status = answer && answer->status > 0 ? answer->status : 500;
        std::optional<std::string> code;
        // The response code is read for 403 only. With other statuses it stays empty and the PIN
        // comparisons below are all false.
        if (status == 403)
            code = e.responseCode();
        // With a grant, a 401 or any PIN code means the grant no longer works, which is reported
        // as a changed PIN. Without one only pinChanged does so: a 403 with pinInvalid calls
        // onPinChanged when a grant was sent, but becomes the pinInvalid failure when it was not.
        // This test must stay ahead of the single codes.
        if ((grant && (status == 401 || isPinCode(code))) || code == "pinChanged") {
            if (onPinChanged)
                onPinChanged();
            failure.emplace(kPinChanged);
        } else if (code == "pinLocked") {
            failure.emplace("После неверных попыток ввод PIN временно заблокирован.",
                HistoryFailure::Flags {.pinLocked = true});
        } else if (code == "pinInvalid") {
            failure.emplace("Неверный PIN.", HistoryFailure::Flags {.pinInvalid = true});
        } else if (code == "pinRequired") {
            failure.emplace("Для открытия истории нужен PIN.");
        } else {
            // The original failure is handed on, not the substituted 500, so the log and the
            // choice of text still see that there was no answer.
            failure.emplace(requestFailure(e));
        }
    }
    throw *failure;
}

} // namespace

HistoryApi::HistoryApi(
    std::shared_ptr<core::HttpClient> client, std::string deviceSecret, PinCredentials pin)
    : m_api(std::make_shared<api::HistoryApi>(std::move(client), api::standardSerializers()))
    , m_deviceSecret(std::move(deviceSecret))
    , m_pin(std::move(pin))
{ }

HistoryApi::~HistoryApi() = default;

// Built anew for each request, because the PIN buffers can be wiped between two calls. The refusal
// handler always throws, so a refused credential stops the call before its operation is started.
// Only sessionOver notifies onPinChanged, and it does so before the throw.
core::HttpHeaders HistoryApi::headers() const
{
    return core::pinHeaders(m_deviceSecret, m_pin.pinProof, m_pin.pinGrant, m_pin.pinGrantValid,
        [this](core::PinRefusal refusal) {
            if (refusal == core::PinRefusal::sessionOver && m_pin.onPinChanged)
                m_pin.onPinChanged();
            throw HistoryFailure(refusal == core::PinRefusal::locked ? kLocked : kPinChanged);
        });
}

QCoro::Task<std::optional<ChatStateWire>> HistoryApi::state(std::string peerId)
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->getChatState(peerId, std::move(options)), hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    // A chat that has no state yet is an ordinary result and comes back as nullopt. Any other
    // refusal throws.
    if (body && !body->ok) {
        if (body->errors && flag(body->errors->notFound))
            co_return std::nullopt;
        throw HistoryFailure("Сервер отклонил чтение состояния чата.");
    }
    // An answer marked ok that lacks the state or still carries errors contradicts itself and is
    // not used.
    if (!body || !body->state || body->errors)
        throw HistoryFailure(kStateUnverified);
    co_return stateOf(*body->state);
}

QCoro::Task<ChatStateWire> HistoryApi::putState(std::string peerId, std::int64_t keyGeneration,
    std::int64_t expectedRevision, std::string ciphertext)
{
    api::CallOptions options;
    options.headers = headers();
    // The ciphertext is moved into the request, while peerId is only copied because the answer is
    // compared with it below. The request is a local of the coroutine and so outlives the wait.
    const api::PutChatStateRequest request {keyGeneration, expectedRevision, std::move(ciphertext)};
    const auto response = co_await guarded(
        m_api->putChatState(peerId, request, std::move(options)), hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    if (body && !body->ok) {
        const bool keyChanged = body->errors && flag(body->errors->keyChanged);
        const bool conflict = body->errors && flag(body->errors->revisionConflict);
        // Both flags travel with whichever text is thrown. If both are set, the destroyed history
        // decides the text, since a retry with a newer revision would not help there.
        const HistoryFailure::Flags flags {.destroyed = keyChanged, .conflict = conflict};
        if (keyChanged)
            throw HistoryFailure("История уничтожена на сервере.", flags);
        if (conflict)
            throw HistoryFailure("Состояние чата изменено другим устройством.", flags);
        throw HistoryFailure("Сервер отклонил состояние чата.", flags);
    }
    if (!body || !body->state || body->errors)
        throw HistoryFailure(kStateUnverified);
    auto state = stateOf(*body->state);
    // A valid state of another chat must not be taken as confirmation of this write.
    if (state.peerId != peerId)
        throw HistoryFailure("Сервер вернул состояние другого чата.");
    co_return state;
}

QCoro::Task<ChatStatesPageWire> HistoryApi::states(std::int64_t after)
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->listChatStateChanges(after, std::move(options)), hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    if (!body || !body->ok || body->errors || !body->page)
        throw HistoryFailure("Не удалось проверить изменения чатов.");
    ChatStatesPageWire page {{}, body->page->nextCursor, body->page->hasMore};
    // One damaged state makes the whole page fail, so the caller never receives a cursor that
    // would step over it.
    for (const auto &s : body->page->states)
        page.states.push_back(stateOf(s));
    co_return page;
}

QCoro::Task<HistoryDeletionPage> HistoryApi::deletions(std::int64_t after)
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->listHistoryDeletions(after, std::move(options)), hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    if (!body || !body->ok || body->errors || !body->page)
        throw HistoryFailure("Не удалось проверить удаления истории.");
    // The cursor and hasMore are passed on even when the page has no entries.
    HistoryDeletionPage page {{}, body->page->nextCursor, body->page->hasMore};
    for (const auto &d : body->page->records)
        page.entries.push_back({d.recordId, d.peerId, d.sequence});
    co_return page;
}

QCoro::Task<std::optional<HistoryShare>> HistoryApi::key()
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->getHistoryKey(std::move(options)), hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    if (body && !body->ok) {
        // Missing errors are read as an empty set, so a bare refusal falls through to the general
        // text at the end.
        const api::HistoryKeyErrors errors = body->errors.value_or(api::HistoryKeyErrors {});
        const bool pinInvalid = flag(errors.pinInvalid);
        const bool pinLocked = flag(errors.pinLocked);
        const bool pinRequired = flag(errors.pinRequired);
        const bool pinChanged = flag(errors.pinChanged);
        // Notifies the owner and returns the failure for the caller to throw, as two branches
        // below need the same pair of steps.
        const auto changed = [this] {
            if (m_pin.onPinChanged)
                m_pin.onPinChanged();
            return HistoryFailure(kPinChanged);
        };
        // Comes first because with a grant every PIN refusal means that the grant is over. The
        // later branches would wrongly tell the user that a typed PIN was wrong or locked.
        if (hasGrant() && (pinInvalid || pinLocked || pinRequired || pinChanged))
            throw changed();
        // Only keyMissing without a key means that the server holds none. HistoryKeys may start a
        // new history on this result, so every doubtful answer has to throw instead.
        if (flag(errors.keyMissing) && !body->key)
            co_return std::nullopt;
        if (pinInvalid)
            throw HistoryFailure("Неверный PIN.", {.pinInvalid = true});
        if (pinLocked)
            throw HistoryFailure(
                "После неверных попыток ввод PIN временно заблокирован.", {.pinLocked = true});
        if (pinRequired)
            throw HistoryFailure("Для открытия истории нужен PIN.");
        // Reached only without a grant, as the test above has already dealt with the other case.
        if (pinChanged)
            throw changed();
        throw HistoryFailure("Сервер отклонил выдачу ключа истории.");
    }
    if (!body || body->errors)
        throw HistoryFailure(kUnverified);
    co_return shareOf(body->key);
}

QCoro::Task<HistoryShare> HistoryApi::createKey()
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->createHistoryKey(std::move(options)), hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    // With a grant, a PIN refusal in the body ends the session as in key(). Without one, all
    // refusals share the general text.
    if (!body || !body->ok || body->errors) {
        const bool pinRefused = body && body->errors
            && (flag(body->errors->pinInvalid) || flag(body->errors->pinLocked)
                || flag(body->errors->pinRequired) || flag(body->errors->pinChanged));
        if (hasGrant() && pinRefused) {
            if (m_pin.onPinChanged)
                m_pin.onPinChanged();
            throw HistoryFailure(kPinChanged);
        }
        throw HistoryFailure("Сервер не создал ключ истории.");
    }
    co_return shareOf(body->key);
}

QCoro::Task<void> HistoryApi::destroy()
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->destroyHistory(std::move(options)), hasGrant(), m_pin.onPinChanged);
    // A missing body is no confirmation. HistoryKeys creates the new key only after this call
    // returns, so silence must not pass for success.
    if (!response.record || !response.record->ok)
        throw HistoryFailure("Сервер не подтвердил уничтожение истории.");
}

QCoro::Task<std::optional<HistoryRecordWire>> HistoryApi::get(std::string recordId)
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->getHistoryRecord(recordId, std::move(options)), hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    if (body && !body->ok) {
        // notFound together with a record is contradictory and is treated as a refusal, not as an
        // absent record.
        if (body->errors && flag(body->errors->notFound) && !body->record)
            co_return std::nullopt;
        throw HistoryFailure("Сервер отклонил чтение записи истории.");
    }
    if (!body || body->errors)
        throw HistoryFailure(kUnverified);
    if (!body->record)
        throw HistoryFailure(kNoRecord);
    auto record = recordOf(*body->record);
    // The id is compared so that a valid record stored under another id is not returned for this
    // one.
    if (record.recordId != recordId)
        throw HistoryFailure(kOtherRecord);
    co_return record;
}

QCoro::Task<HistoryRecordWire> HistoryApi::put(std::string recordId, std::string peerId,
    std::int64_t keyGeneration, std::int64_t expectedRevision, std::string ciphertext,
    std::optional<std::string> photoId)
{
    api::CallOptions options;
    options.headers = headers();
    const api::PutHistoryRecordRequest request {
        peerId, keyGeneration, expectedRevision, std::move(ciphertext), std::move(photoId)};
    const auto response
        = co_await guarded(m_api->putHistoryRecord(recordId, request, std::move(options)),
            hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    if (body && !body->ok) {
        const api::PutHistoryRecordErrors errors
            = body->errors.value_or(api::PutHistoryRecordErrors {});
        // The flags let the caller tell apart cases that share a text: a revision conflict and a
        // deleted record both end in the last message below, one with conflict set and the other
        // with gone.
        const HistoryFailure::Flags flags {.destroyed = flag(errors.keyChanged),
            .conflict = flag(errors.revisionConflict),
            .gone = flag(errors.recordDeleted)};
        if (flags.destroyed)
            throw HistoryFailure("Ключ истории уничтожен на сервере.", flags);
        if (flag(errors.invalidRecord))
            throw HistoryFailure("Сервер отклонил запись истории.", flags);
        throw HistoryFailure("Запись истории изменена раньше.", flags);
    }
    if (!body || body->errors)
        throw HistoryFailure(kUnverified);
    if (!body->record)
        throw HistoryFailure(kNoRecord);
    auto record = recordOf(*body->record);
    // The confirmation must name both the record and the chat that were sent.
    if (record.recordId != recordId || record.peerId != peerId)
        throw HistoryFailure(kOtherRecord);
    co_return record;
}

QCoro::Task<void> HistoryApi::remove(std::string recordId)
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->deleteHistoryRecord(recordId, std::move(options)), hasGrant(), m_pin.onPinChanged);
    // As with destroy(), a missing body counts as not confirmed.
    if (!response.record || !response.record->ok)
        throw HistoryFailure("Сервер не подтвердил удаление записи.");
}

QCoro::Task<HistoryPageWire> HistoryApi::changes(std::int64_t after, std::string peerId)
{
    api::CallOptions options;
    options.headers = headers();
    const auto response
        = co_await guarded(m_api->listHistoryChanges(after, peerId, std::move(options)), hasGrant(),
            m_pin.onPinChanged);
    const auto &body = response.record;
    if (!body || !body->ok || body->errors || !body->page)
        throw HistoryFailure("Не удалось проверить изменения истории.");
    // The change list carries no latest sequence, so that field stays empty. Only chat() fills it.
    HistoryPageWire page {{}, body->page->nextCursor, body->page->hasMore, std::nullopt};
    for (const auto &r : body->page->records)
        page.records.push_back(recordOf(r));
    co_return page;
}

QCoro::Task<HistoryPageWire> HistoryApi::chat(std::string peerId, std::int64_t before)
{
    api::CallOptions options;
    options.headers = headers();
    const auto response = co_await guarded(
        m_api->listChatHistory(peerId, before, std::move(options)), hasGrant(), m_pin.onPinChanged);
    const auto &body = response.record;
    // Also guarantees that the page exists: once this check and the next have passed, body->page
    // can be dereferenced.
    if (body && (!body->ok || !body->page))
        throw HistoryFailure("Сервер отклонил загрузку истории.");
    if (!body || body->errors)
        throw HistoryFailure(kUnverified);
    HistoryPageWire page {
        {}, body->page->nextCursor, body->page->hasMore, body->page->latestSequence};
    for (const auto &r : body->page->records)
        page.records.push_back(recordOf(r));
    co_return page;
}

} // namespace history
