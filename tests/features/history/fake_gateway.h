/*
 * Plays the history server for tests: it keeps the key share, chat states and records in public
 * fields that tests can seed and inspect. Writes must name the revision they replace, and one
 * counter, sequence, numbers the writes of states and records alike; the page cursors are taken
 * from those numbers. Answers are copies, so a tamper hook spoils what the caller sees and not
 * what is stored. Key calls can be put off by a turn of the event loop.
 */
#pragma once
// An in-memory history server behind the gateway interface: the key share and its generations,
// chat states and records with revisions, with hooks to make answers go wrong.

#include "features/history/data/history_gateway.h"
#include "features/history/domain/history_failure.h"

#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <qcoro/qcorotimer.h>

namespace history::test {

class FakeGateway final : public HistoryGateway
{
public:
    // Empty means that the server holds no key.
    std::optional<std::vector<std::uint8_t>> shareBytes;
    std::int64_t generation = 0;
    std::int64_t nextGeneration = 1;
    int keyCalls = 0, createCalls = 0, destroyCalls = 0, putCalls = 0, getCalls = 0;
    std::map<std::string, ChatStateWire> stateStore;
    std::map<std::string, HistoryRecordWire> recordStore;
    std::int64_t sequence = 0;
    // Failures the next record writes meet, in order (then they go to the store).
    std::deque<HistoryFailure> putFailures;
    // Changes an answer before it goes back (a server that misbehaves).
    std::function<void(HistoryRecordWire &)> tamperPut;
    // Touches only putState's answer; state() returns the stored value as it is.
    std::function<void(ChatStateWire &)> tamperState;
    // Used by both changes() and chat().
    std::function<void(HistoryPageWire &)> tamperPage;
    // Runs before a record is read (another device acting in between).
    std::function<void()> beforeGet;
    // The key calls answer on a later turn of the loop, as a real server does, so that two
    // callers can interleave.
    bool keyAnswersLater = false;

    void holdKey(std::int64_t gen, std::vector<std::uint8_t> bytes)
    {
        generation = gen;
        // Moves past the given number, so a later createKey() can't hand out the same generation
        // again: after holdKey(5, ...) it gives 6.
        nextGeneration = gen + 1;
        shareBytes = std::move(bytes);
    }

    QCoro::Task<std::optional<ChatStateWire>> state(std::string peerId) override
    {
        const auto found = stateStore.find(peerId);
        if (found == stateStore.end())
            co_return std::nullopt;
        // A copy: QCoro 0.8 moves from an lvalue co_returned into another type.
        co_return std::optional<ChatStateWire>(found->second);
    }
    QCoro::Task<ChatStateWire> putState(std::string peerId, std::int64_t keyGeneration,
        std::int64_t expectedRevision, std::string ciphertext) override
    {
        auto &held = stateStore[peerId];
        // Checked before the revision, so a write under another key generation is told that the
        // history was destroyed, even if its revision is out of date too.
        if (keyGeneration != generation)
            throw HistoryFailure("История уничтожена на сервере.", {.destroyed = true});
        if (held.revision != expectedRevision)
            throw HistoryFailure("Состояние чата изменено другим устройством.", {.conflict = true});
        // Member by member: g++ 12 mishandles braced lists inside coroutines.
        held.peerId = peerId;
        held.keyGeneration = keyGeneration;
        // A write that expects revision 3 stores revision 4; a second writer still expecting 3
        // then meets the conflict above.
        held.revision = expectedRevision + 1;
        held.sequence = ++sequence;
        held.ciphertext = std::move(ciphertext);
        auto answer = held;
        if (tamperState)
            tamperState(answer);
        co_return answer;
    }
    QCoro::Task<ChatStatesPageWire> states(std::int64_t) override
    {
        co_return ChatStatesPageWire {};
    }
    QCoro::Task<HistoryDeletionPage> deletions(std::int64_t) override
    {
        co_return HistoryDeletionPage {};
    }
    QCoro::Task<void> keyTurn()
    {
        if (!keyAnswersLater)
            co_return;
        QTimer timer;
        // A zero timeout fires on a later pass of the event loop, so the caller is suspended here
        // and another one can run. Without the flag the coroutine returns at once.
        timer.start(0);
        co_await timer;
    }
    QCoro::Task<std::optional<HistoryShare>> key() override
    {
        ++keyCalls;
        co_await keyTurn();
        // Looked at after the wait, so a key created or destroyed in the meantime shows in this
        // answer.
        if (!shareBytes)
            co_return std::nullopt;
        co_return share();
    }
    // shareBytes must be set: the optional is dereferenced without a check.
    HistoryShare share() const { return HistoryShare {generation, core::SecretBytes(*shareBytes)}; }
    QCoro::Task<HistoryShare> createKey() override
    {
        ++createCalls;
        co_await keyTurn();
        // The number is taken after the wait, so two interleaved calls get two generations and the
        // later one's share stays. Generation 2 gives 32 bytes of value 2, which lets tests tell
        // shares apart.
        generation = nextGeneration++;
        shareBytes = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(generation));
        co_return share();
    }
    QCoro::Task<void> destroy() override
    {
        ++destroyCalls;
        co_await keyTurn();
        // generation, nextGeneration and sequence stay as they are, so the next key gets a new
        // generation and later writes still number above old cursors.
        shareBytes.reset();
        stateStore.clear();
        recordStore.clear();
        co_return;
    }
    QCoro::Task<std::optional<HistoryRecordWire>> get(std::string recordId) override
    {
        ++getCalls;
        if (beforeGet)
            beforeGet();
        const auto found = recordStore.find(recordId);
        if (found == recordStore.end())
            co_return std::nullopt;
        co_return std::optional<HistoryRecordWire>(found->second);
    }
    QCoro::Task<HistoryRecordWire> put(std::string recordId, std::string peerId,
        std::int64_t keyGeneration, std::int64_t expectedRevision, std::string ciphertext,
        std::optional<std::string> photoId) override
    {
        ++putCalls;
        // Thrown before the store is touched, so the revision and the sequence stay and a retry
        // can expect the same revision.
        if (!putFailures.empty()) {
            const HistoryFailure failure = putFailures.front();
            putFailures.pop_front();
            throw failure;
        }
        auto &held = recordStore[recordId];
        if (held.revision != expectedRevision)
            throw HistoryFailure("Запись истории изменена раньше.", {.conflict = true});
        // Worked out before the counter moves. With sequence at 7, a new record gets 8 for both
        // numbers; rewritten later as 12, it keeps created number 8, so its place in chat() holds
        // while changes() reports it again.
        const auto created = held.revision ? held.createdSequence : sequence + 1;
        held.recordId = recordId;
        held.peerId = peerId;
        held.keyGeneration = keyGeneration;
        held.revision = expectedRevision + 1;
        held.sequence = ++sequence;
        held.createdSequence = created;
        held.ciphertext = std::move(ciphertext);
        held.photoId = std::move(photoId);
        auto answer = held;
        if (tamperPut)
            tamperPut(answer);
        co_return answer;
    }
    QCoro::Task<void> remove(std::string recordId) override
    {
        // An unknown id is ignored, and the counter does not move.
        recordStore.erase(recordId);
        co_return;
    }
    QCoro::Task<HistoryPageWire> changes(std::int64_t after, std::string peerId) override
    {
        HistoryPageWire page;
        // With nothing new, the caller gets its own cursor back.
        page.nextCursor = after;
        for (const auto &[id, r] : recordStore) {
            if (r.peerId == peerId && r.sequence > after)
                page.records.push_back(r);
        }
        // The map runs in id order, so sorting is needed before the last record can give the
        // cursor: after 3, records 4 and 6 give 6.
        std::sort(page.records.begin(), page.records.end(),
            [](const auto &a, const auto &b) { return a.sequence < b.sequence; });
        if (!page.records.empty())
            page.nextCursor = page.records.back().sequence;
        // Runs last, so the hook can spoil the cursor as well as the records.
        if (tamperPage)
            tamperPage(page);
        co_return page;
    }
    QCoro::Task<HistoryPageWire> chat(std::string peerId, std::int64_t before) override
    {
        HistoryPageWire page;
        page.nextCursor = before;
        page.latestSequence = sequence;
        for (const auto &[id, r] : recordStore) {
            // 0 asks for the newest records. It can't clash with a record put here, since those
            // are numbered from 1 up while the counter starts at 0.
            if (r.peerId == peerId && (before == 0 || r.createdSequence < before))
                page.records.push_back(r);
        }
        std::sort(page.records.begin(), page.records.end(),
            [](const auto &a, const auto &b) { return a.createdSequence > b.createdSequence; });
        // Newest comes first, so the last record is the oldest and its number leads to what came
        // before. With records 2, 5 and 9, before 9 gives 5 and 2 and the cursor 2; the next page
        // is empty and keeps 2.
        if (!page.records.empty())
            page.nextCursor = page.records.back().createdSequence;
        if (tamperPage)
            tamperPage(page);
        co_return page;
    }
};

} // namespace history::test
