// A history in memory that answers exactly what a test scripts: pages, feeds and failures.
#pragma once

#include "features/chats/data/chat_history.h"
#include "features/chats/domain/chat_failure.h"

#include <deque>
#include <functional>
#include <map>
#include <qcoro/qcorotimer.h>
#include <set>
#include <vector>

namespace chats::test {

// Stands in for the history service, so chat code can run against canned answers without a
// network. Page, change, state and deletion feeds each hand out the front of their own queue, one
// scripted page per call. Creating and putting write the in-memory records, which reading returns,
// and share one running sequence. The flags are read at call time, so a test can switch failures
// on and off between calls, while counters and lists keep what was asked.
class ScriptedHistory final : public ChatHistory
{
public:
    QCoro::Task<HistoryRecordEntry> create(std::string, std::string id, Json content) override
    {
        auto &stored = records[id];
        // An existing record under this id is overwritten whole. Braced initialisers run left to
        // right, so both sequence values are the same new number, 1001 on a fresh history.
        stored = HistoryRecordEntry {id, 1, ++sequence, sequence, content};
        HistoryRecordEntry copy = stored;
        co_return copy;
    }
    QCoro::Task<HistoryRecordEntry> put(
        std::string, std::string id, Json content, std::optional<Json>, std::int64_t) override
    {
        // Counted before the refusal below, so attempts on a gone id are included.
        ++puts;
        if (gone.count(id))
            throw HistoryError("Запись удалена.", {.gone = true});
        auto &stored = records[id];
        stored.id = id;
        // The expected state passed in is ignored: no conflict is ever raised, each put simply
        // moves the revision up.
        stored.revision += 1;
        stored.sequence = ++sequence;
        stored.content = content;
        HistoryRecordEntry copy = stored;
        co_return copy;
    }
    QCoro::Task<std::optional<HistoryRecordEntry>> get(std::string, std::string id) override
    {
        std::optional<HistoryRecordEntry> found;
        if (const auto it = records.find(id); it != records.end())
            found = it->second;
        co_return found;
    }
    QCoro::Task<void> remove(std::string id) override
    {
        if (removalsFail)
            throw HistoryError("Нет связи с сервером.", {.temporary = true});
        // Only noted here; the entry in the records stays readable. A refused removal is not
        // listed.
        removed.push_back(id);
        co_return;
    }
    QCoro::Task<HistoryRecordPage> page(std::string, std::int64_t before) override
    {
        // Noted before the offline check, so failed requests show up too.
        pagesAsked.push_back(before);
        if (offline)
            throw HistoryError("Нет связи с сервером.", {.temporary = true});
        if (pageOf)
            co_return pageOf(before);
        // Once the script runs out, callers get a default-constructed page.
        HistoryRecordPage next;
        if (!pages.empty()) {
            next = pages.front();
            pages.pop_front();
        }
        co_return next;
    }
    QCoro::Task<HistoryRecordPage> changes(std::int64_t after, std::string) override
    {
        changesAsked.push_back(after);
        if (offline)
            throw HistoryError("Нет связи с сервером.", {.temporary = true});
        HistoryRecordPage next;
        // With nothing scripted the caller's own cursor comes back, so its position does not move.
        // A scripted page replaces this whole, cursor included.
        next.cursor = after;
        if (!changePages.empty()) {
            next = changePages.front();
            changePages.pop_front();
        }
        co_return next;
    }
    QCoro::Task<void> ensureCurrentKey() override { co_return; }
    QCoro::Task<SharedStatePage> states(std::int64_t after, std::string) override
    {
        ++statesAsked;
        // A pull held out on the network, for at most two seconds.
        for (int i = 0; holdStates && i < 200; ++i)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        // Checked after the hold, so a test can go offline while a pull is waiting. Offline wins
        // over destroyed when both are set.
        if (offline)
            throw HistoryError("Нет связи с сервером.", {.temporary = true});
        if (destroyed)
            throw HistoryError("История уничтожена на сервере.", {.destroyed = true});
        SharedStatePage next;
        next.cursor = after;
        if (!statePages.empty()) {
            next = statePages.front();
            statePages.pop_front();
        }
        co_return next;
    }
    QCoro::Task<DeletionPage> deletions(std::int64_t after) override
    {
        if (offline)
            throw HistoryError("Нет связи с сервером.", {.temporary = true});
        DeletionPage next;
        next.cursor = after;
        if (!deletionPages.empty()) {
            next = deletionPages.front();
            deletionPages.pop_front();
        }
        co_return next;
    }

    bool offline = false;
    bool destroyed = false; // the state feed says the history is gone
    bool removalsFail = false;
    bool holdStates = false;
    int statesAsked = 0;
    int puts = 0;
    std::set<std::string> gone;
    std::int64_t sequence = 1000;
    std::map<std::string, HistoryRecordEntry> records;
    std::vector<std::string> removed;
    std::deque<HistoryRecordPage> pages, changePages;
    // Answers every page in place of the scripted ones when set.
    std::function<HistoryRecordPage(std::int64_t before)> pageOf;
    std::deque<SharedStatePage> statePages;
    std::deque<DeletionPage> deletionPages;
    std::vector<std::int64_t> pagesAsked, changesAsked;
};

} // namespace chats::test
