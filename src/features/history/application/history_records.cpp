/*
 * Writes chat messages to the server as encrypted records and reads them back, checking each
 * answer before handing it on. A write seals its new revision into the content, encrypts it with
 * the history key and goes through _put; records coming back pass through _entry, which decrypts
 * them and compares what is inside with what the server says outside. When the server refuses a
 * revision, put fetches the stored copy, merges and tries again. page walks a chat backwards by
 * creation sequence, changes walks forwards by change sequence, and the cursor of one page is the
 * starting point of the next.
 */
#include "features/history/application/history_records.h"

#include "features/history/crypto/history_key.h"
#include "features/history/data/history_gateway.h"
#include "features/history/domain/history_failure.h"
#include "features/history/domain/photo_reference.h"

#include <QString>
#include <algorithm>

namespace history {

namespace {

const char kRecordDamaged[] = "Запись истории повреждена.";
const char kOtherChat[] = "Запись истории занята другим чатом.";
// Sealed beside the record's members: the revision it was written at, so that the server cannot
// hand out an older version under a newer number. Records written before it have none.
const char kSealedRevision[] = "recordRevision";

// Takes the content by value, so the caller's map stays free of the extra member and can still be
// compared with what _entry returns.
JsonMap withRevision(JsonMap content, std::int64_t revision)
{
    content[kSealedRevision] = revision;
    return content;
}

} // namespace

HistoryRecords::HistoryRecords(
    std::shared_ptr<HistoryKey> key, std::shared_ptr<HistoryGateway> gateway)
    : m_key(std::move(key))
    , m_gateway(std::move(gateway))
{ }

JsonMap HistoryRecords::_canonical(const JsonMap &value)
{
    if (value.is_object()) {
        // The original key stays beside its UTF-16 form for the lookup. The two orders differ:
        // U+1F600 starts with code unit D83D and sorts before U+FF5E, while in UTF-8 it starts
        // with F0 and would sort after EF.
        std::vector<std::pair<QString, std::string>> keys;
        for (const auto &[key, item] : value.items())
            keys.emplace_back(QString::fromStdString(key), key);
        // QString orders by UTF-16 code units, as every device does.
        std::sort(keys.begin(), keys.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
        JsonMap out = JsonMap::object();
        for (const auto &[utf16, key] : keys)
            out[key] = _canonical(value[key]);
        return out;
    }
    if (value.is_array()) {
        JsonMap out = JsonMap::array();
        for (const auto &item : value)
            out.push_back(_canonical(item));
        return out;
    }
    return value;
}

// Key order does not count but list order does: {"b":1,"a":2} equals {"a":2,"b":1}, while [1,2]
// and [2,1] differ.
bool HistoryRecords::sameContent(const JsonMap &a, const JsonMap &b)
{
    return _canonical(a).dump() == _canonical(b).dump();
}

// The strings are taken by value so that the coroutine owns them while it is suspended. The
// photo's id travels outside the ciphertext, and _entry later holds it against the sealed content.
QCoro::Task<HistoryRecordWire> HistoryRecords::_put(std::string recordId, std::string peerId,
    std::int64_t generation, std::int64_t revision, std::string ciphertext, JsonMap content)
{
    std::optional<std::string> photoId;
    if (content.contains("photo")) {
        if (!content["photo"].is_object())
            throw HistoryFailure("Хранение фотографий недоступно.");
        photoId = photoIdOf(content["photo"]);
    }
    auto stored = co_await m_gateway->put(std::move(recordId), std::move(peerId), generation,
        revision, std::move(ciphertext), std::move(photoId));
    co_return stored;
}

HistoryEntry HistoryRecords::_entry(const std::string &peerId, const HistoryRecordWire &record)
{
    // Judged before decryption, so a record of another key generation reports a destroyed history
    // and not damaged data.
    if (record.keyGeneration != m_key->generation())
        throw destroyedFailure("История уничтожена на сервере.");
    auto content = m_key->decryptRecord(peerId, record.recordId, record.ciphertext);
    // An old version served under a newer number reads as the version it is: the reader keeps
    // what it holds when that is newer, and the feed goes on past it.
    std::int64_t revision = record.revision;
    bool sealed = false;
    if (content.contains(kSealedRevision)) {
        const auto &held = content[kSealedRevision];
        if (!held.is_number_integer() || held.get<std::int64_t>() < 1)
            throw HistoryFailure(kRecordDamaged);
        // Copied out before the erase, which ends the life of `held`. The member must go, or
        // sameContent in put would find a difference in every stored record.
        revision = held.get<std::int64_t>();
        sealed = true;
        content.erase(kSealedRevision);
    }
    // The id inside the ciphertext must be the id the server filed the record under.
    if (!content.contains("id") || !content["id"].is_string()
        || content["id"].get<std::string>() != record.recordId)
        throw HistoryFailure(kRecordDamaged);
    // A photo in the content needs the same photo id on the wire. A reference that photoIdOf
    // rejects counts as unbound, so the caller gets the one failure below.
    if (content.contains("photo")) {
        bool bound = false;
        try {
            bound = content["photo"].is_object() && record.photoId
                && photoIdOf(content["photo"]) == *record.photoId;
        } catch (const HistoryFailure &) {
            bound = false;
        }
        if (!bound)
            throw HistoryFailure("Привязка фотографии в истории повреждена.");
    }
    return {record.recordId, revision, record.sequence, record.createdSequence, std::move(content),
        sealed};
}

QCoro::Task<HistoryEntry> HistoryRecords::create(
    std::string peerId, std::string recordId, JsonMap content)
{
    // Seals 1 while sending 0: the server is told the revision being replaced, the ciphertext
    // carries the one being written. A conflict goes straight to the caller.
    auto ciphertext = m_key->encryptRecord(peerId, recordId, withRevision(content, 1));
    const auto stored
        = co_await _put(recordId, peerId, m_key->generation(), 0, std::move(ciphertext), content);
    co_return _entry(peerId, stored);
}

QCoro::Task<HistoryEntry> HistoryRecords::put(std::string peerId, std::string recordId,
    JsonMap content, std::optional<JsonMap> base, std::int64_t revision)
{
    const auto generation = m_key->generation();
    // Example: content based on revision 4 is sealed as 5 and sent with 4. If that conflicts and
    // the server holds 6, the merged content is sealed as 7 and sent with 6. The ciphertext is
    // made anew each round because both content and revision may have changed.
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        auto ciphertext
            = m_key->encryptRecord(peerId, recordId, withRevision(content, revision + 1));
        // Stays empty after a conflict, which moves the recovery below the handler: co_await is
        // not allowed inside a catch block.
        std::optional<HistoryRecordWire> stored;
        try {
            auto answer = co_await _put(
                recordId, peerId, generation, revision, std::move(ciphertext), content);
            stored = std::move(answer);
        } catch (const HistoryFailure &failure) {
            if (!failure.conflict())
                throw;
        }
        if (stored) {
            auto entry = _entry(peerId, *stored);
            if (sameContent(entry.content, content))
                co_return entry;
            // The write was answered with other content than ours, so the same content is tried
            // again on top of the returned revision.
            revision = entry.revision;
            continue;
        }
        const auto copy = co_await m_gateway->get(recordId);
        if (!copy) {
            // Deleted on another device after it refused our revision: writing it again at
            // revision 0 would bring back what that device removed.
            throw HistoryFailure("Запись истории удалена на другом устройстве.", {.gone = true});
        }
        if (copy->peerId != peerId)
            throw HistoryFailure(kOtherChat);
        // The replay check needs a sealed revision; a record without one goes on to the merge. An
        // equal revision passes too.
        auto server = _entry(peerId, *copy);
        // A version older than the base handed back as the newer one is a replay: merging it
        // would take back what the base had.
        if (server.sealed && server.revision < revision)
            throw HistoryFailure("Сервер вернул устаревшую запись истории.");
        // The merge must see the old base, so base is replaced only afterwards. From then on the
        // server's copy is the common ancestor, and a further conflict is merged against it.
        content = mergeRecord(content, base, server.content);
        base = std::move(server.content);
        revision = server.revision;
    }
    throw HistoryFailure("Запись истории не удалось сохранить.");
}

QCoro::Task<std::optional<HistoryEntry>> HistoryRecords::get(
    std::string peerId, std::string recordId)
{
    const auto record = co_await m_gateway->get(recordId);
    // A record the server does not have is an ordinary answer here, unlike in put, where it means
    // a deletion.
    if (!record)
        co_return std::nullopt;
    if (record->peerId != peerId)
        throw HistoryFailure(kOtherChat);
    co_return _entry(peerId, *record);
}

QCoro::Task<void> HistoryRecords::remove(std::string recordId)
{
    co_await m_gateway->remove(std::move(recordId));
}

QCoro::Task<HistoryEntryPage> HistoryRecords::page(std::string peerId, std::int64_t before)
{
    const auto wire = co_await m_gateway->chat(peerId, before);
    // An empty page must end the walk: no more pages, and the cursor left at `before`. Otherwise a
    // caller following the cursor could go round without progress.
    if (wire.records.size() > kMaxPage
        || (wire.records.empty() && (wire.hasMore || wire.nextCursor != before))
        || (wire.latestSequence && *wire.latestSequence < 0))
        throw HistoryFailure("Неверный ответ загрузки истории.");
    HistoryEntryPage page {{}, wire.nextCursor, wire.hasMore, wire.latestSequence};
    std::optional<std::int64_t> previous;
    for (const auto &record : wire.records) {
        const std::int64_t limit = previous ? *previous : before;
        // Creation sequences must fall strictly, which also rules out duplicates. Only the first
        // record of the newest page has no upper limit. With `before` 0, records 40, 38, 35 pass;
        // with `before` 35, a first record of 35 fails.
        const bool ordered = (previous || before != 0) ? record.createdSequence < limit : true;
        if (record.peerId != peerId || !ordered)
            throw HistoryFailure("Нарушен порядок записей истории.");
        previous = record.createdSequence;
        page.entries.push_back(_entry(peerId, record));
    }
    // The cursor must be the last record's creation sequence, 35 in that example, or the next page
    // would skip or repeat records.
    if (!page.entries.empty() && wire.nextCursor != page.entries.back().created)
        throw HistoryFailure("Неверный курсор истории.");
    co_return page;
}

QCoro::Task<HistoryEntryPage> HistoryRecords::changes(std::int64_t after, std::string peerId)
{
    // The gateway has bounded the page already; here order is judged before size.
    const auto wire = co_await m_gateway->changes(after, peerId);
    // Change sequences must rise strictly from `after`: starting at 10, records 11 and 14 pass and
    // nextCursor must then be 14. With no records it must still be 10.
    std::int64_t cursor = after;
    HistoryEntryPage page;
    for (const auto &record : wire.records) {
        if (record.sequence <= cursor || record.peerId != peerId)
            throw HistoryFailure("Нарушен порядок изменений истории.");
        // A record that fails its checks fails the whole page, so the caller's cursor does not
        // move past it.
        page.entries.push_back(_entry(peerId, record));
        cursor = record.sequence;
    }
    if (wire.records.size() > kMaxPage || wire.nextCursor != cursor
        || (wire.records.empty() && wire.hasMore))
        throw HistoryFailure("Неверная страница изменений истории.");
    page.cursor = cursor;
    page.hasMore = wire.hasMore;
    co_return page;
}

QCoro::Task<void> HistoryRecords::ensureCurrentKey()
{
    // Asks the server afresh; a missing share and a share of another generation are treated alike.
    const auto share = co_await m_gateway->key();
    if (!share || share->generation != m_key->generation())
        throw destroyedFailure("История уничтожена на сервере.");
}

} // namespace history
