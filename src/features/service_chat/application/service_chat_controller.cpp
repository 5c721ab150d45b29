/*
 * Keeps the service chat's cards in step between the gateway, the account's vault and the
 * published view. A sync pass moves a stored cursor up to the latest sequence, merges the newest
 * history page with what is shown, publishes the result and then runs the notice delivery.
 * Refreshing, reading, paging and clearing share m_view, so each acquires m_queue first. Each also
 * captures the session at its start and checks it again after waiting, because the account or PIN
 * session can change while a coroutine is suspended.
 */
#include "features/service_chat/application/service_chat_controller.h"

#include "core/id/uuid.h"
#include "features/chats/data/chat_vault.h"

#include <QCryptographicHash>
#include <QPointer>
#include <algorithm>
#include <qcoro/qcorosignal.h>

namespace service_chat {

namespace {

std::string cursorKey(const std::string &prefix)
{
    return prefix + "cursor";
}

std::string clearKey(const std::string &prefix)
{
    return prefix + "clear";
}

std::string eventPrefix(const std::string &prefix)
{
    return prefix + "event:";
}

// A missing record, a record that is no object and a value that is no integer all read as 0, so a
// vault without a cursor starts from the beginning.
std::int64_t integerOf(const std::optional<Json> &record, const char *key)
{
    if (!record || !record->is_object() || !record->contains(key)
        || !record->at(key).is_number_integer())
        return 0;
    return record->at(key).get<std::int64_t>();
}

} // namespace

ServiceChatController::ServiceChatController(ServiceChatEnvironment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
{ }

ServiceChatController::~ServiceChatController()
{
    // Cleared before the signal, so code resumed by it already finds the controller dead.
    m_alive = false;
    emit m_refreshDone->settled();
}

std::string ServiceChatController::keyPrefix(const std::string &deviceSecret)
{
    // Hashing keeps the device secret itself out of the vault's keys, while each secret still gets
    // its own group of records: "service:", 64 hex digits and ":", followed by "cursor", "clear"
    // or "event:" and a sequence.
    const auto h = QCryptographicHash::hash(
        QByteArray::fromStdString(deviceSecret), QCryptographicHash::Sha256)
                       .toHex()
                       .toStdString();
    return "service:" + h + ":";
}

void ServiceChatController::reset()
{
    m_readFailed = false;
    publish({});
}

void ServiceChatController::dispose()
{
    m_alive = false;
}

void ServiceChatController::publish(ServiceChatView view)
{
    m_view = std::move(view);
    emit viewChanged();
}

void ServiceChatController::markFailed()
{
    if (!m_alive)
        return;
    // Starts from the present view, so the cards stay on show next to the failed flag. The next
    // successful publish passes false and so lifts it.
    auto view = m_view;
    view.failed = true;
    publish(std::move(view));
}

// Both the session id and the secret must match, and an empty secret never holds. m_env.current is
// called without a test, so it must be set; callers get their captured session from it first.
bool ServiceChatController::holds(const ServiceChatSession &captured) const
{
    if (!m_alive)
        return false;
    const auto now = m_env.current();
    return now && now->sessionId == captured.sessionId && !captured.deviceSecret.empty()
        && now->deviceSecret == captured.deviceSecret;
}

void ServiceChatController::setScreenActive(
    const void *owner, bool active, std::function<std::optional<bool>()> visible)
{
    if (active)
        m_screens[owner] = std::move(visible);
    else
        m_screens.erase(owner);
}

bool ServiceChatController::screenVisible() const
{
    // A screen without a callback, or whose callback gives no answer, counts as visible. The
    // result is false when no screen is registered or when every one answers false.
    for (const auto &[owner, visible] : m_screens) {
        if (!visible || visible().value_or(true))
            return true;
    }
    return false;
}

QCoro::Task<void> ServiceChatController::refresh()
{
    if (m_refreshing) {
        m_again = true;
        // The local copy keeps the signal object alive during the wait, even if the controller is
        // destroyed meanwhile.
        const auto done = m_refreshDone;
        co_await qCoro(done.get(), &core::state::AsyncHolderSignals::settled);
        co_return;
    }
    co_await runRefresh();
}

QCoro::Task<void> ServiceChatController::runRefresh()
{
    QPointer<ServiceChatController> self(this);
    // Set before waiting for the gate, so refreshes that arrive meanwhile join this run instead of
    // queueing their own.
    m_refreshing = true;
    co_await m_queue.acquire();
    {
        chats::SerialHold hold(m_queue);
        do {
            // Cleared just before the pass: a request made while waiting for the gate is served by
            // this pass, and one made during the pass asks for another.
            m_again = false;
            co_await syncPass();
        } while (self && m_again && m_alive);
    }
    if (!self)
        co_return;
    // Cleared before the signal, so a waiter that calls refresh() again on resuming starts a new
    // run and does not wait for a signal that has already gone out.
    m_refreshing = false;
    emit m_refreshDone->settled();
}

// Does not acquire the gate itself: runRefresh() and clear() call it while they hold it.
QCoro::Task<void> ServiceChatController::syncPass()
{
    QPointer<ServiceChatController> self(this);
    const auto current = m_env.current ? m_env.current() : std::nullopt;
    if (!current) {
        markFailed();
        co_return;
    }
    const ServiceChatSession captured = *current;
    const std::function<bool()> check = [self, captured] { return self && self->holds(captured); };
    const auto prefix = keyPrefix(captured.deviceSecret);
    try {
        const auto vault = co_await m_env.vault();
        if (!check())
            co_return;
        const auto summary = co_await captured.gateway->summary();
        const std::int64_t latest = summary.latestSequence;
        std::int64_t cursor = 0;
        co_await vault->update([&](chats::VaultTransaction &t) {
            cursor = integerOf(t.read(cursorKey(prefix)), "through");
            // Sequences that are deleted or lie before the live range are not pulled. A stored
            // cursor of 10 with liveAfter 25 and deletedThrough 18 becomes 25.
            cursor = std::max({cursor, summary.liveAfter, summary.deletedThrough});
        });
        if (!check())
            co_return;
        // With nothing on show the backlog is skipped, not replayed. A cursor of 0 with latest 500
        // is stored as 500, the loop below does not run, and the history page supplies the first
        // cards.
        if (m_view.cards.empty() && cursor < latest) {
            co_await vault->update([&](chats::VaultTransaction &t) {
                if (!check())
                    throw ServiceChatFailure();
                t.write(cursorKey(prefix), Json {{"through", latest}});
            });
            cursor = latest;
        }
        while (cursor < latest) {
            const auto page = co_await captured.gateway->changes(cursor, latest);
            if (!check())
                co_return;
            // Each page must move the cursor forward and stay within the range asked for. At
            // cursor 40 with latest 60, a next of 40 would repeat the same request, and 70 would
            // skip past what this pass covers.
            if (page.next <= cursor || page.next > latest)
                throw ServiceChatFailure();
            // The cards and the cursor go into one update, so the cursor is not stored apart from
            // the cards it accounts for.
            co_await vault->update([&](chats::VaultTransaction &t) {
                if (!check())
                    throw ServiceChatFailure();
                for (const auto &card : page.cards)
                    t.write(eventPrefix(prefix) + std::to_string(card.sequence), card.toJson());
                t.write(cursorKey(prefix), Json {{"through", page.next}});
            });
            cursor = page.next;
            if (!page.hasMore)
                break;
        }
        const auto newest = co_await captured.gateway->history(std::nullopt);
        if (!check())
            co_return;
        std::vector<ServiceCard> merged;
        co_await vault->update(
            [&](chats::VaultTransaction &t) { merged = merge(t, prefix, newest, check); });
        if (!check())
            co_return;
        m_readFailed = false;
        publish({newest.summary, std::move(merged), newest.hasMore, false});
        // More arrived during the pass, for example latest was 60 and the history page says 62.
        // The flag makes runRefresh() go round again, and delivery is left to the pass that
        // catches up.
        if (newest.summary.latestSequence > latest) {
            m_again = true;
            co_return;
        }
        auto delivery = m_env.delivery();
        delivery.gateway = captured.gateway;
        delivery.deviceSecret = captured.deviceSecret;
        delivery.isCurrent = check;
        delivery.screenVisible = [self]() -> std::optional<bool> {
            return self && self->m_alive && self->screenVisible();
        };
        // Awaited within the pass, so the gate stays held until delivery ends, and an exception
        // from it marks the view as failed.
        co_await delivery.deliver(latest);
    } catch (...) {
        if (self)
            markFailed();
    }
}

// Builds the new card list by sequence from the shown cards, the vault's records and the newest
// page. A later source replaces an earlier one with the same sequence, and walking the map
// backwards gives newest first. It must run inside a vault update, since it also stores the page
// and removes hidden records.
std::vector<ServiceCard> ServiceChatController::merge(chats::VaultTransaction &t,
    const std::string &prefix, const ServicePage &newest, const std::function<bool()> &check)
{
    if (!check())
        throw ServiceChatFailure();
    const auto events = eventPrefix(prefix);
    for (const auto &card : newest.cards)
        t.write(events + std::to_string(card.sequence), card.toJson());
    const auto &summary = newest.summary;
    // The oldest shown card bounds what the vault may add. If it is 40, a stored 41 joins the list
    // but a stored 35 stays out, so the list does not grow downwards past the pages loaded. With
    // an empty view only the newest page is used.
    std::optional<std::int64_t> oldest;
    if (!m_view.cards.empty())
        oldest = m_view.cards.back().sequence;
    std::map<std::int64_t, ServiceCard> bySequence;
    for (const auto &card : m_view.cards)
        bySequence[card.sequence] = card;
    // With deletedThrough 20 and liveAfter 50, sequence 20 is always hidden. Sequence 21 shows if
    // history is available; if it is not, the first one shown is 51.
    const auto hidden = [&](std::int64_t sequence) {
        return sequence <= summary.deletedThrough
            || (!summary.historyAvailable && sequence <= summary.liveAfter);
    };
    for (const auto &key : t.keys(events)) {
        const auto record = t.read(key);
        if (!record)
            continue;
        const auto card = ServiceCard::fromJson(*record);
        if (hidden(card.sequence))
            t.remove(key);
        else if (oldest && card.sequence >= *oldest)
            bySequence[card.sequence] = card;
    }
    for (const auto &card : newest.cards)
        bySequence[card.sequence] = card;
    std::vector<ServiceCard> result;
    for (auto it = bySequence.rbegin(); it != bySequence.rend(); ++it) {
        if (!hidden(it->first))
            result.push_back(it->second);
    }
    return result;
}

QCoro::Task<void> ServiceChatController::readVisible(
    std::int64_t through, std::function<bool()> canRead)
{
    QPointer<ServiceChatController> self(this);
    // Taken before the wait for the gate, so a read asked for in one session is not carried out in
    // the next one.
    const auto current = m_env.current ? m_env.current() : std::nullopt;
    co_await m_queue.acquire();
    chats::SerialHold hold(m_queue);
    // Nothing is sent unless it moves the mark forward: with readThrough at 30, a request through
    // 30 ends here and one through 31 goes on.
    if (!self || !current || !holds(*current) || m_screens.empty() || m_readFailed || !canRead
        || !canRead() || !m_view.summary || m_view.summary->readThrough >= through)
        co_return;
    const ServiceChatSession captured = *current;
    try {
        // Captured before the read is sent, so a notification that appears during the request is
        // not dismissed with the older ones.
        const auto delivered = co_await m_env.capture();
        if (!self || !holds(captured) || m_screens.empty() || !canRead())
            co_return;
        const auto summary = co_await captured.gateway->read(through);
        if (!self || !holds(captured))
            co_return;
        publish({summary, m_view.cards, m_view.hasMore, false});
        co_await m_env.dismiss(delivered);
    } catch (...) {
        if (self && holds(captured)) {
            // Holds back further reads until a sync pass succeeds or reset() runs, so a failing
            // read is not repeated on every call.
            m_readFailed = true;
            markFailed();
        }
    }
}

QCoro::Task<void> ServiceChatController::more()
{
    QPointer<ServiceChatController> self(this);
    const auto current = m_env.current ? m_env.current() : std::nullopt;
    co_await m_queue.acquire();
    chats::SerialHold hold(m_queue);
    if (!self || !current || !holds(*current) || !m_view.hasMore || m_view.cards.empty())
        co_return;
    const ServiceChatSession captured = *current;
    try {
        const auto page = co_await captured.gateway->history(m_view.cards.back().sequence);
        if (!self || !holds(captured))
            co_return;
        // Older cards go below the shown ones, newest first whatever order the page has, and
        // never twice.
        auto cards = m_view.cards;
        const std::int64_t oldest = cards.back().sequence;
        auto older = page.cards;
        std::sort(older.begin(), older.end(),
            [](const ServiceCard &a, const ServiceCard &b) { return a.sequence > b.sequence; });
        // The first test keeps out cards already shown, the second repeats within the page. With
        // 40 as the oldest shown, a sorted page of 41, 39, 39, 38 adds 39 and 38. These cards are
        // not written to the vault; merge() keeps them because it starts from the view.
        for (const auto &card : older)
            if (card.sequence < oldest && (cards.back().sequence > card.sequence))
                cards.push_back(card);
        publish({page.summary, std::move(cards), page.hasMore, false});
    } catch (...) {
        if (self && holds(captured))
            markFailed();
    }
}

// Gives true once the gateway has cleared and the local records are gone. A failure in the sync
// pass that may follow does not change this, as syncPass() handles its own exceptions.
QCoro::Task<bool> ServiceChatController::clear()
{
    QPointer<ServiceChatController> self(this);
    const auto first = m_env.current ? m_env.current() : std::nullopt;
    co_await m_queue.acquire();
    chats::SerialHold hold(m_queue);
    if (!self || !first || !holds(*first))
        co_return false;
    bool result = false;
    try {
        const auto current = m_env.current();
        if (!current)
            throw ServiceChatFailure();
        const ServiceChatSession captured = *current;
        const std::function<bool()> check
            = [self, captured] { return self && self->holds(captured); };
        const auto prefix = keyPrefix(captured.deviceSecret);
        const auto notifications = co_await m_env.capture();
        const auto vault = co_await m_env.vault();
        if (!check())
            co_return false;
        std::string operationId;
        // The operation id is stored before the gateway is asked and removed only after the local
        // deletion. A clear that was interrupted in between therefore repeats with the same id,
        // not a new one.
        co_await vault->update([&](chats::VaultTransaction &t) {
            if (!check())
                throw ServiceChatFailure();
            const auto record = t.read(clearKey(prefix));
            if (record && record->is_object() && record->contains("id")
                && record->at("id").is_string())
                operationId = record->at("id").get<std::string>();
            else
                operationId = core::Uuid::generate().toString();
            t.write(clearKey(prefix), Json {{"id", operationId}});
        });
        if (!check())
            co_return false;
        const auto summary = co_await captured.gateway->clear(operationId);
        if (!check())
            co_return false;
        co_await vault->update([&](chats::VaultTransaction &t) {
            if (!check())
                throw ServiceChatFailure();
            for (const auto &key : t.keys(prefix + "event:")) {
                const auto record = t.read(key);
                if (integerOf(record, "sequence") <= summary.deletedThrough)
                    t.remove(key);
            }
            t.remove(clearKey(prefix));
        });
        if (!check())
            co_return false;
        std::vector<ServiceCard> kept;
        for (const auto &card : m_view.cards)
            if (card.sequence > summary.deletedThrough)
                kept.push_back(card);
        publish({summary, std::move(kept), false, false});
        // Notifications stay if the deletion does not reach all pending notices: deletedThrough 50
        // with pendingThrough 52 leaves them.
        if (summary.deletedThrough >= summary.pendingThrough)
            co_await m_env.dismiss(notifications);
        // The pass is called directly because this operation already holds the gate; awaiting
        // refresh() here would wait for a gate that is not released until this function ends.
        if (summary.visible) {
            co_await syncPass();
            if (!self)
                co_return false;
        }
        result = true;
    } catch (...) {
        if (self)
            markFailed();
    }
    co_return result;
}

} // namespace service_chat
