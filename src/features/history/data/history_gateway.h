#pragma once

// The history endpoints as the encrypted history uses them. Every failure is a HistoryFailure
// with its text and flags; every answer is checked before it is handed back.

#include "features/history/data/history_wire.h"

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace history {

class HistoryGateway
{
public:
    virtual ~HistoryGateway() = default;

    virtual QCoro::Task<std::optional<ChatStateWire>> state(std::string peerId) = 0;
    virtual QCoro::Task<ChatStateWire> putState(std::string peerId, std::int64_t keyGeneration,
        std::int64_t expectedRevision, std::string ciphertext)
        = 0;
    virtual QCoro::Task<ChatStatesPageWire> states(std::int64_t after) = 0;
    virtual QCoro::Task<HistoryDeletionPage> deletions(std::int64_t after) = 0;

    // The share of the current generation, or none when the server holds no key.
    virtual QCoro::Task<std::optional<HistoryShare>> key() = 0;
    virtual QCoro::Task<HistoryShare> createKey() = 0;
    virtual QCoro::Task<void> destroy() = 0;

    virtual QCoro::Task<std::optional<HistoryRecordWire>> get(std::string recordId) = 0;
    virtual QCoro::Task<HistoryRecordWire> put(std::string recordId, std::string peerId,
        std::int64_t keyGeneration, std::int64_t expectedRevision, std::string ciphertext,
        std::optional<std::string> photoId)
        = 0;
    virtual QCoro::Task<void> remove(std::string recordId) = 0;
    virtual QCoro::Task<HistoryPageWire> changes(std::int64_t after, std::string peerId) = 0;
    virtual QCoro::Task<HistoryPageWire> chat(std::string peerId, std::int64_t before) = 0;
};

} // namespace history
