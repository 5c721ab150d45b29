#pragma once

// The account's message history on the server: one encrypted record per message, written with
// optimistic revisions and a three-way merge when another device wrote first, read back as
// single records, backward pages of a chat and forward pages of changes, all checked.

#include "features/history/data/history_wire.h"
#include "features/history/domain/record_merge.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace history {

class HistoryGateway;
class HistoryKey;

struct HistoryEntry
{
    std::string id; // the record (message) id
    std::int64_t revision = 0;
    std::int64_t sequence = 0; // change sequence
    std::int64_t created = 0; // creation sequence
    JsonMap content;
    // The revision is the one sealed inside the record, not only the server's number; false for
    // records written before revisions were sealed.
    bool sealed = false;
    bool operator==(const HistoryEntry &) const = default;
};

struct HistoryEntryPage
{
    std::vector<HistoryEntry> entries;
    std::int64_t cursor = 0;
    bool hasMore = false;
    std::optional<std::int64_t> latestSequence; // pages of a chat only
    bool operator==(const HistoryEntryPage &) const = default;
};

class HistoryRecords
{
public:
    static constexpr std::size_t kMaxPage = 100;
    static constexpr int kMaxAttempts = 3;

    HistoryRecords(std::shared_ptr<HistoryKey> key, std::shared_ptr<HistoryGateway> gateway);

    // A record the server does not have yet (revision 0), without retry.
    QCoro::Task<HistoryEntry> create(std::string peerId, std::string recordId, JsonMap content);
    // `base`: the server copy `content` came from (none: none), at `revision`.
    QCoro::Task<HistoryEntry> put(std::string peerId, std::string recordId, JsonMap content,
        std::optional<JsonMap> base, std::int64_t revision);
    QCoro::Task<std::optional<HistoryEntry>> get(std::string peerId, std::string recordId);
    QCoro::Task<void> remove(std::string recordId);
    // Newest first by creation; `before` 0 for the newest page.
    QCoro::Task<HistoryEntryPage> page(std::string peerId, std::int64_t before);
    QCoro::Task<HistoryEntryPage> changes(std::int64_t after, std::string peerId);
    // Fails with `destroyed` unless the server still holds this key's generation.
    QCoro::Task<void> ensureCurrentKey();

    // Equal canonical JSON texts (1 and 1.0 differ).
    static bool sameContent(const JsonMap &a, const JsonMap &b);
    // Every map's keys in ascending UTF-16 order, recursively; lists keep their order.
    static JsonMap _canonical(const JsonMap &value);

private:
    QCoro::Task<HistoryRecordWire> _put(std::string recordId, std::string peerId,
        std::int64_t generation, std::int64_t revision, std::string ciphertext, JsonMap content);
    HistoryEntry _entry(const std::string &peerId, const HistoryRecordWire &record);

    std::shared_ptr<HistoryKey> m_key;
    std::shared_ptr<HistoryGateway> m_gateway;
};

} // namespace history
