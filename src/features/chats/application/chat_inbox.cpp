/*
 * Keeps the account's inbox current: events, pushes and a timer all lead to check(), which runs
 * one pass at a time and folds calls made meanwhile into one more. A pass syncs emergency alerts,
 * pulls the chats, clears and shows notifications, and then handles contact requests. Pushes and
 * alert events leave numbered marks, which a pass removes only when it has dealt with them. Every
 * coroutine copies the alive flag and tests it after a suspension before using members, since
 * stop() or destruction can come in between.
 */
#include "features/chats/application/chat_inbox.h"

#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/domain/message_controls.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

// The call prefix is tested first, so it covers every type that begins with it. A type not named
// here, such as "calls.history" or "history", falls through to Check and still starts a pass.
ChatInbox::Route ChatInbox::route(std::string_view type)
{
    if (type.starts_with("call."))
        return Route::Call;
    if (type == "ready")
        return Route::Ready;
    if (type == "device.pin-locked" || type == "device.connected" || type == "service.updated")
        return Route::Security;
    if (type == "contacts.updated")
        return Route::ContactsUpdated;
    if (type == "chat.typing")
        return Route::Typing;
    if (type == "chat.receipts")
        return Route::Receipts;
    if (type == "emergency.alert")
        return Route::Emergency;
    if (type == "chat.updated")
        return Route::ChatUpdated;
    if (type == "disconnected")
        return Route::Disconnected;
    return Route::Check;
}

namespace {

// The ids a notification record says were announced already.
std::vector<std::string> seenIn(const std::optional<Json> &record)
{
    std::vector<std::string> seen;
    // A missing record or one without a "seen" array gives an empty list, and entries that are not
    // strings are skipped, so a damaged record does not stop the pass.
    if (record && record->contains("seen") && (*record)["seen"].is_array()) {
        for (const auto &id : (*record)["seen"]) {
            if (id.is_string())
                seen.push_back(id.get<std::string>());
        }
    }
    return seen;
}

} // namespace

ChatInbox::ChatInbox(InboxHooks hooks)
    : m_hooks(std::move(hooks))
{
    m_timer.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kInterval));
    // The connection has no context object, but the timer is a member, so the callback cannot fire
    // after the inbox is gone.
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (m_hooks.serviceChat)
            m_hooks.serviceChat();
        check();
    });
}

// The flag is cleared before anything else. Suspended coroutines hold their own pointer to it and,
// once resumed, learn from it that the members are gone.
ChatInbox::~ChatInbox()
{
    *m_alive = false;
    dispose();
}

// Joins both lists without duplicates, stored ids first, so the oldest stand at the front where
// the cut is made. With a limit of 2, stored [a, b] and new [b, c] join to [a, b, c] and leave [b,
// c].
std::vector<std::string> ChatInbox::addSeen(
    const std::vector<std::string> &stored, const std::vector<std::string> &ids)
{
    std::vector<std::string> out;
    std::set<std::string> known;
    for (const auto *list : {&stored, &ids}) {
        for (const auto &id : *list) {
            if (known.insert(id).second)
                out.push_back(id);
        }
    }
    // The newest ids stay: an id dropped here would be announced again.
    if (out.size() > kSeenLimit)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kSeenLimit));
    return out;
}

// The first start takes origin and secret from the account and does nothing when there is none, so
// it can be called again after sign-in. A repeated start passes empty values on, which the other
// overload ignores while it is started.
void ChatInbox::start(core::EventConnectionOptions options)
{
    if (!m_started) {
        const auto account = m_hooks.account ? m_hooks.account() : std::nullopt;
        if (!account)
            return;
        if (m_hooks.setNotificationAccount)
            m_hooks.setNotificationAccount(account->id);
        if (!m_permissionRequested && m_hooks.requestPermission) {
            m_permissionRequested = true;
            // The lambda captures nothing and takes all it needs as parameters. Those are copied
            // into the coroutine's frame, whereas captures would be lost with the temporary lambda
            // at the first suspension.
            [](ChatInbox *self, std::shared_ptr<bool> alive,
                std::function<QCoro::Task<void>()> ask) -> QCoro::Task<void> {
                bool failed = false;
                try {
                    co_await ask();
                } catch (...) {
                    failed = true;
                }
                // Asked again at the next start.
                if (failed && *alive)
                    self->m_permissionRequested = false;
            }(this, m_alive, m_hooks.requestPermission);
        }
        // Subscribed once and kept across stop() and a new start; only dispose() cancels it.
        if (!m_pushCancel && m_hooks.pushes) {
            m_pushCancel = m_hooks.pushes([this](const QVariantMap &data) { handlePush(data); });
        }
        if (!options.tls)
            options.tls = account->tls;
        start(account->apiOrigin, account->deviceSecret, std::move(options));
        return;
    }
    start(QString(), std::string(), std::move(options));
}

void ChatInbox::start(
    QString apiOrigin, std::string deviceSecret, core::EventConnectionOptions options)
{
    if (!m_started) {
        m_started = true;
        m_startedSecret = deviceSecret;
        if (!m_events) {
            m_events = std::make_unique<core::EventConnection>(
                std::move(apiOrigin), std::move(deviceSecret),
                [this](const core::Event &event) { handleEvent(event); }, std::move(options));
        }
        m_events->start();
        m_timer.start();
    }
    if (m_hooks.serviceChat)
        m_hooks.serviceChat();
    // A repeated start on a live connection checks at once. After a fresh start the check comes
    // with the ready event or the timer.
    if (m_connected)
        check();
}

// The new generation tells a running check() not to repeat its pass for the old start. The push
// subscription stays, so pushes can still set marks.
void ChatInbox::stop()
{
    m_started = false;
    ++m_generation;
    m_timer.stop();
    if (m_events)
        m_events->stop();
    m_connected = false;
}

void ChatInbox::dispose()
{
    stop();
    if (m_pushCancel) {
        // The member is emptied before the call, so a nested or later dispose() finds nothing left
        // to cancel.
        auto cancel = std::move(m_pushCancel);
        m_pushCancel = nullptr;
        cancel();
    }
}

std::optional<std::string> ChatInbox::chatOnScreen() const
{
    // A chat that is open while the app is hidden does not count, so its messages are still
    // announced.
    return appVisible ? activePeerId : std::nullopt;
}

bool ChatInbox::refreshesOpenChat(const core::Event &event) const
{
    // These types concern the whole account and refresh whatever chat is open. The others must
    // name the open peer: "chat.updated" for another peer, or without a peer id, gives false.
    const auto type = event.value("type", std::string());
    if (type == "ready" || type == "history" || type == "contacts.updated")
        return true;
    const auto peer = event.find("peerId");
    if (peer == event.end() || !peer->is_string() || !openPeerId || *peer != *openPeerId)
        return false;
    return type == "calls.history" || type == "calls.read" || type == "calls.missed"
        || type == "chat.updated" || type == "chat.read" || type == "chat.deleted";
}

void ChatInbox::checkAndRefresh(const core::Event &event)
{
    // The task is not awaited, so the open chat refreshes without waiting for the pass.
    check();
    if (refreshOpenChat && refreshesOpenChat(event))
        refreshOpenChat();
}

void ChatInbox::mark(const std::string &key)
{
    // The counter is shared by all keys and only grows, so a second wake-up for the same key
    // replaces the mark with a higher number.
    m_pushMarks[key] = ++m_pushCounter;
}

// Removes a mark only if it still has the number the pass saw at its start. If the pass saw 4 and
// a push set 5 meanwhile, the numbers differ and the mark stays.
void ChatInbox::completePush(const std::string &key, const Marks &snapshot)
{
    const auto taken = snapshot.find(key);
    const auto now = m_pushMarks.find(key);
    // A mark set by a newer wake-up stays for the next check.
    if (taken != snapshot.end() && now != m_pushMarks.end() && now->second == taken->second)
        m_pushMarks.erase(now);
}

void ChatInbox::handleEvent(const core::Event &event)
{
    if (!m_started || !event.is_object())
        return;
    // Drops events that belong to a start made with another device secret, for example while the
    // account is being switched, as well as events after sign-out.
    if (m_hooks.account) {
        const auto account = m_hooks.account();
        if (!account || account->deviceSecret != m_startedSecret)
            return;
    }
    const auto type = event.value("type", std::string());
    const auto peerIt = event.find("peerId");
    const std::optional<std::string> peer = peerIt != event.end() && peerIt->is_string()
        ? std::optional<std::string>(peerIt->get<std::string>())
        : std::nullopt;
    switch (route(type)) {
    case Route::Call:
        if (m_hooks.callEvent)
            m_hooks.callEvent(event);
        return;
    case Route::Ready:
        if (m_hooks.serviceChat)
            m_hooks.serviceChat();
        // Calls pending while the connection was down ring now.
        if (m_hooks.callEvent)
            m_hooks.callEvent(event);
        // Set before the check, and from here on a repeated start() may check at once.
        m_connected = true;
        checkAndRefresh(event);
        return;
    case Route::Security:
        if (m_hooks.security)
            m_hooks.security(event);
        return;
    case Route::Typing:
        if (peer && m_hooks.typing)
            m_hooks.typing(*peer);
        return;
    case Route::Receipts:
        // Both sides are optional, and the test for a peer comes first; without it, an event with
        // no peer would match when no chat is open.
        if (peer && peer == openPeerId && m_hooks.receipts)
            m_hooks.receipts(*peer);
        return;
    case Route::Disconnected:
        // A lost connection still starts a pass, and the timer goes on checking while it is down.
        m_connected = false;
        checkAndRefresh(event);
        return;
    case Route::Emergency:
        // Marked before the check starts, because a pass copies the marks at its very beginning.
        // If one is running already, the repeated pass picks this mark up.
        mark("emergency");
        checkAndRefresh(event);
        return;
    case Route::ContactsUpdated:
        if (m_hooks.contactsUpdated)
            m_hooks.contactsUpdated();
        // A request accepted elsewhere shows at once, even when the chats' pull below fails.
        if (m_hooks.resetLists)
            m_hooks.resetLists();
        checkAndRefresh(event);
        return;
    case Route::ChatUpdated:
        // The peer's typing line ends when its message is stored, not here: a declaration or
        // a reaction updates the chat too.
        checkAndRefresh(event);
        return;
    case Route::Check:
        checkAndRefresh(event);
        return;
    }
}

// Takes the data by value because the coroutine may still need it after the caller has returned.
// An incoming call ends here without a check; other types first leave their mark and then check.
QCoro::Task<void> ChatInbox::handlePush(QVariantMap data)
{
    const auto type = data.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("call.incoming")) {
        if (m_hooks.callPush)
            m_hooks.callPush(data);
        co_return;
    }
    const auto peer = data.value(QStringLiteral("peerId"));
    if (type == QLatin1String("chat.updated") || type == QLatin1String("calls.history")
        || type == QLatin1String("calls.missed")) {
        if (peer.typeId() == QMetaType::QString)
            mark(peer.toString().toStdString());
    } else if (type == QLatin1String("contactRequest.created")) {
        mark("requests");
    } else if (type == QLatin1String("emergency.alert")) {
        mark("emergency");
    } else if (type == QLatin1String("device.pin-locked")
        || type == QLatin1String("device.connected") || type == QLatin1String("service.summary")) {
        // The hook decides: without it, or when it returns false, the push ends here and no pass
        // is started.
        if (!m_hooks.securityPush || !m_hooks.securityPush(data))
            co_return;
    }
    // Gives the push the shape of a connection event, so that refreshesOpenChat() applies the same
    // rule to both.
    core::Event event = core::Event::object();
    event["type"] = type.toStdString();
    if (peer.typeId() == QMetaType::QString)
        event["peerId"] = peer.toString().toStdString();
    // The check is started first and awaited last, so the open chat refreshes while it runs. If
    // another pass is running, check() returns at once and this await does not cover the repeated
    // pass.
    auto running = check();
    if (refreshOpenChat && refreshesOpenChat(event))
        refreshOpenChat();
    co_await std::move(running);
}

QCoro::Task<void> ChatInbox::check()
{
    // However many calls arrive during a pass, they set one flag and lead to one more pass.
    if (m_checking) {
        m_recheck = true;
        co_return;
    }
    m_checking = true;
    const auto alive = m_alive;
    const auto generation = m_generation;
    auto failure = std::make_shared<std::exception_ptr>();
    // Repeats while a call arrived during the pass, the pass did not fail and the generation is
    // unchanged. The flag is cleared before each pass, so a call made during it counts for the
    // next round.
    do {
        m_recheck = false;
        co_await keys::caught(pass(generation), failure);
        // Nothing of the inbox may be touched once the flag is down, not even m_checking.
        if (!*alive)
            co_return;
        if (*failure) {
            qCWarning(lcChats) << "an inbox check ended early";
            if (m_hooks.passFailed)
                m_hooks.passFailed(*failure);
        }
    } while (m_recheck && !*failure && generation == m_generation);
    m_checking = false;
    // Reached with the flag set when a pass failed or the inbox was stopped and started again
    // meanwhile. The new call picks up the current generation and a fresh failure slot, so the
    // request is not lost.
    if (m_recheck && m_started) {
        m_recheck = false;
        check();
    }
}

QCoro::Task<void> ChatInbox::pass(std::uint64_t generation)
{
    ++m_passes;
    if (!m_hooks.service)
        co_return;
    const auto alive = m_alive;
    const auto hooks = m_hooks; // outlives the inbox across every suspension below
    // Taken before the first suspension. Marks set later are missing here or carry a higher
    // number, so this pass cannot complete them.
    const Marks snapshot = m_pushMarks;
    auto service = co_await hooks.service();
    if (!*alive || !this->alive(generation) || !service)
        co_return;

    // Alerts first: a chat pull that fails must not hold back a call for help.
    {
        auto alerts = emergencyStep(service, generation, snapshot);
        auto failed = std::make_shared<std::exception_ptr>();
        // The failure goes into its own slot, so it is only logged and the chats are still pulled.
        co_await keys::caught(std::move(alerts), failed);
        if (*failed)
            qCInfo(lcChats) << "the emergency inbox sync failed";
        if (!*alive || !this->alive(generation))
            co_return;
    }

    std::map<std::string, QVariantList> captured;
    // Captured before the inbox is pulled, so a notification delivered during the pull is not in
    // the list and cannot be dismissed with the older ones.
    if (hooks.capture) {
        const std::set<std::string> known = service->knownPeers();
        for (const auto &peer : known) {
            auto delivered = co_await hooks.capture(QString::fromStdString(peer));
            if (!*alive || !this->alive(generation))
                co_return;
            if (!delivered.isEmpty())
                captured.emplace(peer, std::move(delivered));
        }
    }

    const bool share = hooks.sendReadReceipts ? hooks.sendReadReceipts() : true;
    const auto counts = co_await service->checkInbox(share);
    if (!*alive || !this->alive(generation))
        co_return;
    // What this device still holds reaches the shared history without waiting for the chat.
    service->uploadPending();
    m_unread = counts;
    if (hooks.publishUnread)
        hooks.publishUnread(counts);
    const std::set<std::string> unverified = service->unverifiedInboxPeers();
    // A peer is settled when it has no unread count and its pull was verified. A missing count
    // alone is not enough, since a failed pull may be hiding new messages.
    const auto settled = [&](const std::string &peer) {
        return counts.count(peer) == 0 && unverified.count(peer) == 0;
    };

    // Delivered notifications of chats read elsewhere go; a chat whose pull failed keeps its.
    if (hooks.dismiss) {
        for (auto &[peer, items] : captured) {
            if (!settled(peer))
                continue;
            co_await hooks.dismiss(items);
            if (!*alive || !this->alive(generation))
                co_return;
        }
    }

    const auto muted = co_await mutedPeers(service->vault());
    if (!*alive || !this->alive(generation))
        co_return;
    if (hooks.publishMuted)
        hooks.publishMuted(muted);

    for (const auto &[key, value] : snapshot) {
        // The two reserved keys belong to steps of their own; here only the marks of peers are
        // completed.
        if (key != "requests" && key != "emergency" && settled(key))
            completePush(key, snapshot);
    }

    for (const auto &[peer, count] : counts) {
        // Asked again for each peer, because the user can open another chat while the previous
        // notification is being awaited.
        if (peer == chatOnScreen())
            continue;
        const bool shown = co_await announce(service, peer, muted.count(peer) > 0, generation);
        if (!*alive || !this->alive(generation))
            co_return;
        // An unverified peer keeps its mark even after a notification, since its pull may not have
        // brought everything the wake-up was about.
        if (shown && unverified.count(peer) == 0)
            completePush(peer, snapshot);
    }

    // A failed request step leaves this true, so the remaining steps still run. It turns false
    // only when the step reports that the pass should end.
    bool goOn = true;
    try {
        const bool stepAlive = co_await requestStep(service, generation, snapshot);
        goOn = stepAlive;
    } catch (...) {
        qCInfo(lcChats) << "the contact request step failed";
    }
    if (!*alive || !goOn || !this->alive(generation))
        co_return;

    if (hooks.resetLists)
        hooks.resetLists();

    // Failures of the last two steps are kept in this slot and never read, so neither makes the
    // pass count as failed.
    auto ignored = std::make_shared<std::exception_ptr>();
    co_await keys::caught(service->publishAcceptedKeys(), ignored);
    if (!*alive || !this->alive(generation))
        co_return;
    if (hooks.reconcileRequests)
        co_await keys::caught(hooks.reconcileRequests(), ignored);
}

QCoro::Task<void> ChatInbox::emergencyStep(
    std::shared_ptr<ChatService> service, std::uint64_t generation, Marks snapshot)
{
    const auto alive = m_alive;
    const auto hooks = m_hooks;
    // Without this hook nothing could ever handle the wake-up, so its mark is removed instead of
    // staying forever.
    if (!hooks.emergencyAlerts) {
        completePush("emergency", snapshot);
        co_return;
    }
    const auto taken = snapshot.find("emergency");
    const auto wakeUp
        = taken == snapshot.end() ? std::nullopt : std::optional<std::int64_t>(taken->second);
    // Once only: a sync that failed is not repeated urgently at every check, past the alert
    // inbox's pause after a failure.
    const bool urgent = wakeUp && wakeUp != m_lastEmergencyMark;
    // Stored before the sync, so a failure counts as the one urgent try. Mark 7 is urgent in the
    // first pass and not in the next; a new push that sets 8 is urgent again.
    m_lastEmergencyMark = wakeUp;
    auto syncing = hooks.emergencyAlerts(urgent);
    const auto synced = co_await std::move(syncing);
    if (!*alive || !this->alive(generation))
        co_return;
    if (!synced) {
        completePush("emergency", snapshot);
        co_return;
    }
    // A sync the alert inbox skipped leaves the wake-up for a later check.
    if (wakeUp && synced->servedFromCache)
        co_return;

    std::vector<std::string> seen;
    // Tells a missing record from an empty one; the first-run rule below depends on the
    // difference.
    bool stored = false;
    co_await service->vault()->update([&](VaultTransaction &tx) {
        const auto record = tx.readLocal("notification:emergency");
        stored = record.has_value();
        seen = seenIn(record);
    });
    if (!*alive || !this->alive(generation))
        co_return;
    const auto now = hooks.now ? hooks.now() : core::UtcTime::now();
    // The age limit is counted back from now. An alert received exactly at that moment counts as
    // old.
    const auto oldest = core::UtcTime::fromMicroseconds(now.microsecondsSinceEpoch()
        - std::chrono::duration_cast<std::chrono::microseconds>(kFirstRunAlertAge).count());
    const std::set<std::string> known(seen.begin(), seen.end());
    std::set<std::string> fresh;
    bool announce = false;
    for (const auto &alert : synced->alerts) {
        if (known.count(alert.id))
            continue;
        // Without a record this is a first run (a new device, an emptied vault): what arrived
        // long ago is recorded as seen, never announced.
        if (!stored && alert.receivedAt <= oldest)
            continue;
        fresh.insert(alert.id);
        // The open chat shows its peer's alert already.
        announce = announce || alert.sender != chatOnScreen();
    }
    // Leaves without writing only when a record exists. On a first run the code goes on even with
    // no fresh alert, because the record it writes is what ends the first run.
    if (fresh.empty() && stored) {
        completePush("emergency", snapshot);
        co_return;
    }
    // Starts as true so that alerts needing no notification, because their chat is on screen or
    // notifications are off, are recorded as handled. Only a notification that was due and not
    // delivered turns it false.
    bool shown = true;
    if (announce && (!hooks.emergencyNotifications || hooks.emergencyNotifications())) {
        shown = false;
        if (hooks.notifyEmergency) {
            const bool delivered = co_await hooks.notifyEmergency();
            shown = delivered;
        }
        if (!*alive || !this->alive(generation))
            co_return;
    }
    // What was not shown stays out of the record: the next check tries again.
    std::vector<std::string> handled;
    // If the notification failed, only alerts that were not fresh are kept. With A seen before, B
    // fresh and nothing shown, the list is [A], and B is fresh again at the next check.
    for (const auto &alert : synced->alerts) {
        if (shown || fresh.count(alert.id) == 0)
            handled.push_back(alert.id);
    }
    const auto cursor = synced->cursor;
    co_await service->vault()->update([&](VaultTransaction &tx) {
        Json record {{"seen", addSeen(seen, handled)}};
        if (cursor)
            record["cursor"] = *cursor;
        tx.write("notification:emergency", record);
    });
    // The vault write was another suspension, and completePush() works on members, so the flag is
    // tested once more.
    if (shown && *alive)
        completePush("emergency", snapshot);
}

// Returns false when the inbox went away or was stopped, which ends the pass, and true otherwise,
// even if nothing could be recorded. The mark is then left for a later check.
QCoro::Task<bool> ChatInbox::requestStep(
    std::shared_ptr<ChatService> service, std::uint64_t generation, Marks snapshot)
{
    const auto alive = m_alive;
    const auto hooks = m_hooks;
    if (!hooks.incomingRequests)
        co_return true;
    const auto answer = co_await hooks.incomingRequests();
    if (!*alive || !this->alive(generation))
        co_return false;
    // No answer is not an empty answer: the count is not published and the mark stays.
    if (!answer)
        co_return true;
    std::vector<std::string> incoming;
    std::set<std::string> unique;
    for (const auto &id : *answer) {
        // Keeps the first of repeated ids, so the published count is one of distinct requests.
        if (unique.insert(id).second)
            incoming.push_back(id);
    }
    if (hooks.publishRequestCount)
        hooks.publishRequestCount(static_cast<std::int64_t>(incoming.size()));

    std::vector<std::string> seen;
    co_await service->vault()->update(
        [&](VaultTransaction &tx) { seen = seenIn(tx.readLocal("notification:requests")); });
    if (!*alive || !this->alive(generation))
        co_return false;
    const std::set<std::string> seenSet(seen.begin(), seen.end());
    bool fresh = false;
    for (const auto &id : incoming)
        fresh = fresh || seenSet.count(id) == 0;
    // The captures live in the lambda object, not in the coroutine it starts. The object stays in
    // this frame, so they remain valid while remember() is awaited.
    const auto remember = [service, seen, incoming]() -> QCoro::Task<void> {
        co_await service->vault()->update([&](VaultTransaction &tx) {
            tx.write("notification:requests", Json {{"seen", addSeen(seen, incoming)}});
        });
    };

    if (!fresh)
        completePush("requests", snapshot);
    // Read once, so exactly one of the two branches below applies even if the screen opens or
    // closes during an await.
    const bool screenOpen = requestsOpen && appVisible;
    if (fresh && !screenOpen) {
        // With notifications switched off the requests are recorded silently, so switching them on
        // later does not announce old ones. With them on, only a delivered notification is
        // recorded.
        bool record = true;
        if (hooks.requestNotifications && hooks.requestNotifications()) {
            record = false;
            if (hooks.notifyRequest) {
                const bool shown = co_await hooks.notifyRequest();
                record = shown;
            }
        }
        if (record) {
            co_await remember();
            if (!*alive)
                co_return false;
            completePush("requests", snapshot);
        }
    }
    if (screenOpen) {
        QVariantList delivered;
        // Captured before the reload, so a notification for a request that arrives during it is
        // not cleared with the others.
        if (hooks.capture) {
            auto items = co_await hooks.capture(QStringLiteral("requests"));
            delivered = std::move(items);
        }
        // Seen only once the screen shows them: without its reload nothing is recorded.
        if (!hooks.reloadRequests)
            co_return *alive &&this->alive(generation);
        const bool reloaded = co_await hooks.reloadRequests();
        if (!*alive || !this->alive(generation))
            co_return false;
        // A failed reload records nothing and clears nothing, but lets the pass go on.
        if (!reloaded)
            co_return true;
        co_await remember();
        if (!*alive)
            co_return false;
        if (hooks.clear)
            co_await hooks.clear(QStringLiteral("requests"), delivered);
        if (!*alive)
            co_return false;
        completePush("requests", snapshot);
    }
    co_return *alive &&this->alive(generation);
}

// Returns true when nothing is left to announce, including for a muted chat, and false when a due
// notification was not shown. The caller then keeps the peer's mark.
QCoro::Task<bool> ChatInbox::announce(
    std::shared_ptr<ChatService> service, std::string peer, bool muted, std::uint64_t generation)
{
    const auto alive = m_alive;
    std::int64_t incoming = 0;
    std::int64_t notified = 0;
    std::int64_t read = 0;
    // Compares three positions in the chat. With incoming 12, notified 9 and read 10 there is
    // something to announce; with read at 12 there is not, unless a missed call is pending.
    co_await service->vault()->update([&](VaultTransaction &tx) {
        const auto record = tx.readLocal("inbox:" + peer);
        incoming = keys::integer(record, "incoming");
        notified = keys::integer(record, "notified");
        read = readBoundary(tx.readLocal(keys::state(peer)));
    });
    if (!*alive)
        co_return true;
    // A missed call still unannounced takes the notice: one notification per chat and check.
    const auto missedCall = co_await service->pendingCallNoticeId(peer);
    // Messages read on another device are not new here, though an unread call keeps the chat
    // counted.
    if (!*alive || (missedCall == 0 && (incoming <= notified || incoming <= read)))
        co_return true;
    // The notification is shown between transactions: nothing waits on the host while the
    // vault is held.
    bool shown = true;
    // A muted chat skips the notification but still counts as shown, so the position moves on and
    // unmuting does not announce old messages.
    if (!muted && (!m_hooks.messageNotifications || m_hooks.messageNotifications())) {
        shown = false;
        // A copy: the hook's closure must outlive the call even if the inbox goes away.
        const auto notify = m_hooks.notify;
        // Tested again here, since the chat may have come on screen during the awaits above. In
        // that case nothing is shown and the position does not move.
        if (notify && peer != chatOnScreen() && this->alive(generation)) {
            const bool delivered = co_await notify(peer, missedCall);
            shown = delivered;
        }
    }
    // A shown notification is recorded even when the inbox went away meanwhile, so that it is
    // not shown twice.
    if (!shown)
        co_return false;
    co_await service->vault()->update([&](VaultTransaction &tx) {
        // Read again, because the record may have changed between the two transactions. The
        // maximum keeps the position from going back: 9 becomes 12, but a 14 written meanwhile
        // stays.
        auto record = tx.readLocal("inbox:" + peer).value_or(Json::object());
        record["notified"] = std::max(keys::integer(record, "notified"), incoming);
        tx.write("inbox:" + peer, record);
        // The call preview is the server's; only its "notified" is ours to move.
        if (auto calls = tx.readLocal("callpreview:" + peer); calls && missedCall > 0) {
            (*calls)["notified"] = std::max(keys::integer(calls, "notified"), missedCall);
            tx.write("callpreview:" + peer, *calls);
        }
    });
    co_return true;
}

// Collects the peers whose preference record has the muted flag. The peer id is what follows the
// prefix in the key, so "chatprefs:abc" gives "abc".
QCoro::Task<std::set<std::string>> mutedPeers(std::shared_ptr<ChatVault> vault)
{
    std::set<std::string> muted;
    co_await vault->update([&](VaultTransaction &tx) {
        static const std::string prefix = "chatprefs:";
        for (const auto &key : tx.keys(prefix)) {
            const auto record = tx.readLocal(key);
            if (record && record->is_object() && keys::flag(*record, "muted"))
                muted.insert(key.substr(prefix.size()));
        }
    });
    co_return muted;
}

} // namespace chats
