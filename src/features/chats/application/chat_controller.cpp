/*
 * Keeps the state of one chat's screen: a pass calls the ChatService, reads the view back and
 * publishes a whole new state together with what changed. m_state.busy separates the passes: run
 * and change set it, a refresh or reload asked for meanwhile is only flagged, and a resume or
 * another change waits in waitIdle. A pass that ends publishes busy as false, wakes the waiters
 * and then does the flagged work in runPendingRefresh. Failures are caught into a holder and
 * turned into the screen's error or the method's result.
 */
#include "features/chats/application/chat_controller.h"

#include "features/chats/application/chat_service.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/domain/chat_failure.h"

#include <QTimer>
#include <algorithm>

namespace chats {

namespace {

// Shown when a refresh or a resume fails with anything but a ChatFailure; a ChatFailure brings its
// own text.
const char *const kRunFailed
    = "Не удалось обработать сообщение. Данные сохранены; автоматического сброса ключей нет.";
const char *const kReadFailed = "Не удалось прочитать защищённое хранилище. Доступ остановлен.";

struct FailureText
{
    std::optional<std::string> chat; // the ChatFailure's text
    bool saved = false;
};

// Sorts a caught exception by rethrowing it. For anything but a ChatFailure the text stays empty
// and saved stays false, and the caller puts in its own general text.
FailureText textOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ChatFailure &e) {
        return {e.message(), e.saved()};
    } catch (...) {
        return {};
    }
}

// A message without a sequence counts as 0, and so does an empty view: sequences 7, none, 9 give
// 9.
std::int64_t highestSequence(const ChatView &view)
{
    std::int64_t highest = 0;
    for (const auto &m : view.messages)
        highest = std::max(highest, m.sequence().value_or(0));
    return highest;
}

} // namespace

// Suspends the awaiting coroutine until markIdle. It never looks at busy itself, so waitIdle
// checks before each wait and again after each wake.
struct ChatController::Idle
{
    ChatController &controller;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        controller.m_idleWaiters.push_back(handle);
    }
    void await_resume() const noexcept { }
};

ChatController::ChatController(std::string peerId, ChatControllerHost host)
    : m_peerId(std::move(peerId))
    , m_host(std::move(host))
{ }

ChatController::~ChatController() = default;

// State and changes are both in place before the signal, so a slot that reads them gets a matching
// pair.
void ChatController::publish(ChatScreenState next, ViewChanges changes)
{
    m_state = std::move(next);
    m_changes = std::move(changes);
    emit stateChanged();
}

// Compares with the view still held in m_state, so it has to be called before publish replaces
// that view.
ViewChanges ChatController::changesTo(
    const ChatView &next, const std::shared_ptr<ChatService> &service) const
{
    // The ids taken out here stay out of every view: they changed nothing between the two.
    return service ? service->viewChanges(m_peerId, m_state.view, next) : ViewChanges {};
}

// Needs a controller already owned by a shared_ptr, since weak_from_this is empty before that. The
// callbacks hold only weak references, so a subscription does not keep the controller alive.
void ChatController::attach(const std::shared_ptr<ChatService> &service)
{
    // A new token expires the one before it, which silences callbacks registered by an earlier
    // attach without unsubscribing them. This happens for a null service too.
    m_subscribed = std::make_shared<bool>(true);
    if (!service)
        return;
    std::weak_ptr<bool> token = m_subscribed;
    std::weak_ptr<ChatController> self = weak_from_this();
    service->onDeletions([token, self](const std::string &peer, const std::set<std::string> &ids) {
        const auto controller = self.lock();
        if (controller && !token.expired())
            controller->removed(peer, ids);
    });
    // The task that reload returns can be dropped: it starts at once and holds its own reference
    // to the controller.
    service->onOutgoing([token, self](const std::string &peer) {
        const auto controller = self.lock();
        if (controller && !token.expired() && peer == controller->m_peerId)
            controller->reload();
    });
}

// Dropping the token silences the service callbacks. Waking the waiters lets coroutines parked in
// waitIdle run to their end instead of staying suspended.
void ChatController::dispose()
{
    m_disposed = true;
    m_subscribed.reset();
    markIdle();
}

void ChatController::removed(const std::string &peer, const std::set<std::string> &ids)
{
    if (!alive() || peer != m_peerId)
        return;
    // The ids are kept for good: loadOlder checks them too, so a page fetched before the deletion
    // cannot bring a message back.
    m_removed.insert(ids.begin(), ids.end());
    // A copy of the whole state keeps busy, progress and error as a pass under way has set them.
    auto next = m_state;
    next.view = shown(next.view);
    publish(std::move(next), ViewChanges::of(ids));
    if (m_host.invalidatePreviews)
        m_host.invalidatePreviews();
}

// Refreshes the chat, or with resume only takes up its pending work, then reads the view. The
// result is true only when that work failed with a ChatFailure marked saved; a pass without
// failure gives false, as does a request that was only flagged.
QCoro::Task<bool> ChatController::run(bool showProgress, bool resume)
{
    // Holds the controller across every suspension below, even if its owner lets go meanwhile.
    auto self = shared_from_this();
    if (resume && m_state.busy) {
        // While this count is above zero, runPendingRefresh starts nothing, so a flagged refresh
        // cannot get in ahead of the resume, and the ending pass leaves the progress on.
        ++m_resumeWaiters;
        while (m_state.busy && alive()) {
            auto next = m_state;
            next.busy = true;
            next.showProgress = true;
            publish(std::move(next), ViewChanges::none());
            co_await waitIdle();
        }
        --m_resumeWaiters;
    }
    if (!alive())
        co_return false;
    if (m_state.busy) {
        if (resume)
            co_return false;
        // Requests made during a pass merge into one later run, which shows progress if at least
        // one of them asked for it: run(false), run(true), run(false) become a single run(true).
        m_pendingRefresh = true;
        m_pendingProgress = m_pendingProgress || showProgress;
        // The pass already running takes over the progress display at once, rather than the later
        // run only.
        if (showProgress && !m_state.showProgress) {
            auto next = m_state;
            next.showProgress = true;
            publish(std::move(next), ViewChanges::none());
        }
        co_return false;
    }
    // There is no suspension between the busy check and this line, so two calls cannot both get
    // past it.
    publish({m_state.view, true, showProgress, std::nullopt, m_state.loaded}, ViewChanges::none());
    // Taken before the refresh, so what the host adds while it runs is not among them. They are
    // kept only if the view is then read without error, and acknowledge hands them back for
    // clearing.
    std::vector<std::shared_ptr<void>> captured;
    if (m_host.capture)
        captured = m_host.capture(m_peerId);

    std::optional<std::string> error;
    bool result = false;
    bool refreshed = false;
    std::shared_ptr<ChatService> service;
    // A catch block cannot contain co_await, so keys::caught leaves the exception in this holder
    // and the code goes on from a plain if.
    auto failure = std::make_shared<std::exception_ptr>();
    // Everything comes in as a parameter because a coroutine's frame keeps its parameters, while
    // lambda captures stay in the closure object. The service is handed out first, so the view can
    // still be read when the work after it fails.
    auto step = [](ChatController *controller, bool resuming, bool *ran,
                    std::shared_ptr<ChatService> *out) -> QCoro::Task<void> {
        *out = controller->m_host.service();
        if (resuming) {
            co_await (*out)->resumePending(controller->m_peerId);
            co_return;
        }
        // Only before the first view: the cached one fills the screen while the refresh is still
        // running.
        if (!controller->m_state.loaded)
            co_await controller->showCached(*out);
        co_await (*out)->refresh(controller->m_peerId);
        *ran = true;
    };
    co_await keys::caught(step(this, resume, &refreshed, &service), failure);
    if (*failure) {
        const auto text = textOf(*failure);
        error = text.chat ? *text.chat : kRunFailed;
        result = text.saved;
    }

    // Read after a failed pass too, so the screen shows what is stored now. A null service means
    // that getting it was what failed, and then there is nothing to read from.
    std::optional<ChatView> view;
    if (service) {
        auto read = std::make_shared<std::exception_ptr>();
        auto reading = [](std::shared_ptr<ChatService> s, std::string peer, bool plain,
                           std::optional<ChatView> *out) -> QCoro::Task<void> {
            // True only after a completed refresh; a resume or a failed refresh goes through view
            // instead.
            if (plain) {
                auto v = co_await s->localView(peer);
                *out = std::move(v);
            } else {
                auto v = co_await s->view(peer);
                *out = std::move(v);
            }
        };
        co_await keys::caught(reading(service, m_peerId, refreshed, &view), read);
        if (*read) {
            view.reset();
            const auto text = textOf(*read);
            // A ChatFailure of the read does not replace an error the pass already has, but any
            // other read failure does, and it is also reported to the host.
            if (text.chat) {
                if (!error)
                    error = *text.chat;
            } else {
                if (alive() && m_host.reportReadFailure)
                    m_host.reportReadFailure(*read);
                error = kReadFailed;
            }
        }
    }
    // The captured items and the sequence they reach are replaced together, and only by a clean
    // pass, so acknowledge compares against a matching pair.
    if (alive() && !error && view) {
        m_captured = std::move(captured);
        m_capturedSequence = highestSequence(*view);
    }
    // Without a new view the old one stays on screen beside the error, and loaded never goes back
    // to false.
    if (alive()) {
        auto changes = view ? changesTo(*view, service) : ViewChanges::none();
        publish({shown(view ? *view : m_state.view), false, m_resumeWaiters > 0, error,
                    m_state.loaded || view.has_value()},
            std::move(changes));
        if (m_host.invalidatePreviews)
            m_host.invalidatePreviews();
    }
    // Comes after busy was published as false, or the woken coroutines would only wait again.
    markIdle();
    co_await runPendingRefresh();
    co_return result;
}

QCoro::Task<void> ChatController::showCached(std::shared_ptr<ChatService> service)
{
    std::optional<ChatView> cached;
    auto failure = std::make_shared<std::exception_ptr>();
    auto read = [](std::shared_ptr<ChatService> s, std::string peer,
                    std::optional<ChatView> *out) -> QCoro::Task<void> {
        auto v = co_await s->cachedView(peer);
        *out = std::move(v);
    };
    co_await keys::caught(read(service, m_peerId, &cached), failure);
    // A failure is dropped because the refresh that follows reports its own. The loaded check is
    // repeated since a newer view may have been published during the read.
    if (*failure || !cached || !alive() || m_state.loaded)
        co_return;
    auto changes = changesTo(*cached, service);
    // Stays busy, as this runs inside run. The progress flag is taken from the current state
    // because another request may have turned it on meanwhile.
    publish({shown(*cached), true, m_state.showProgress, std::nullopt, true}, std::move(changes));
}

QCoro::Task<void> ChatController::waitIdle()
{
    // A loop, because several waiters are woken together and the first to go on may set busy
    // again.
    while (m_state.busy && alive())
        co_await Idle {*this};
}

void ChatController::markIdle()
{
    // The list is emptied first, so a coroutine that waits again joins a new list. Resuming from
    // the event loop keeps the waiters from running inside the pass that wakes them.
    for (auto handle : std::exchange(m_idleWaiters, {}))
        QTimer::singleShot(0, [handle] { handle.resume(); });
}

QCoro::Task<void> ChatController::runPendingRefresh()
{
    if (m_resumeWaiters >= 1 || !alive())
        co_return;
    // A flagged refresh goes before a flagged reload. The reload flag survives it and is served
    // when that run ends.
    if (!m_pendingRefresh) {
        if (std::exchange(m_pendingReload, false))
            co_await reload();
        co_return;
    }
    // The flags are cleared before the run, so a request made during it is flagged anew and not
    // lost.
    const bool progress = m_pendingProgress;
    m_pendingRefresh = false;
    m_pendingProgress = false;
    co_await run(progress);
}

// Reads the local view again without a refresh and keeps the shown error, unless it equals
// clearing. A failed read changes nothing on screen.
QCoro::Task<void> ChatController::reload(std::optional<std::string> clearing)
{
    auto self = shared_from_this();
    // A message queued while a refresh or a change runs is read once that work is done.
    if (m_state.busy) {
        m_pendingReload = true;
        co_return;
    }
    std::optional<ChatView> view;
    auto failure = std::make_shared<std::exception_ptr>();
    std::shared_ptr<ChatService> service;
    auto read = [](ChatController *controller, std::optional<ChatView> *out,
                    std::shared_ptr<ChatService> *from) -> QCoro::Task<void> {
        *from = controller->m_host.service();
        auto v = co_await (*from)->localView(controller->m_peerId);
        *out = std::move(v);
    };
    co_await keys::caught(read(this, &view, &service), failure);
    if (*failure || !view || !alive())
        co_return;
    // A pass may have started during the read. Publishing now would set its busy to false, so the
    // reload is left to the end of that pass.
    if (m_state.busy) {
        m_pendingReload = true;
        co_return;
    }
    // With clearing "A", a shown "A" goes away and a shown "B" stays.
    auto error = clearing && clearing == m_state.error ? std::nullopt : m_state.error;
    auto changes = changesTo(*view, service);
    publish({shown(*view), false, false, error, true}, std::move(changes));
    if (m_host.invalidatePreviews)
        m_host.invalidatePreviews();
}

// A failure is silent: the receipts on screen stay as they were.
QCoro::Task<void> ChatController::refreshReceipts()
{
    auto self = shared_from_this();
    auto failure = std::make_shared<std::exception_ptr>();
    auto step = [](ChatController *controller) -> QCoro::Task<void> {
        const auto service = controller->m_host.service();
        co_await service->refreshReceipts(controller->m_peerId);
    };
    co_await keys::caught(step(this), failure);
    if (*failure)
        co_return;
    co_await reload();
}

// True means the message is queued, even if the view could not be read afterwards. During a pass
// the reload is only flagged, so the message appears when the pass ends.
QCoro::Task<bool> ChatController::enqueue(
    std::string text, std::optional<LinkPreview> preview, std::optional<std::string> replyTo)
{
    auto self = shared_from_this();
    auto failure = std::make_shared<std::exception_ptr>();
    auto step
        = [](ChatController *controller, std::string t, QueueOptions options) -> QCoro::Task<void> {
        const auto service = controller->m_host.service();
        co_await service->queueSend(controller->m_peerId, t, options);
    };
    QueueOptions options;
    options.preview = std::move(preview);
    options.replyTo = std::move(replyTo);
    co_await keys::caught(step(this, std::move(text), std::move(options)), failure);
    if (*failure) {
        if (alive()) {
            const auto failed = textOf(*failure);
            publish(
                {m_state.view, false, false,
                    failed.chat ? *failed.chat : "Не удалось сохранить сообщение на устройстве.",
                    m_state.loaded},
                ViewChanges::none());
        }
        co_return false;
    }
    if (alive())
        co_await reload();
    co_return true;
}

QCoro::Task<bool> ChatController::enqueuePhoto(
    Json photo, std::string caption, std::optional<std::string> replyTo)
{
    auto self = shared_from_this();
    auto failure = std::make_shared<std::exception_ptr>();
    // Tells a queued photo from one skipped because the controller was disposed; that case throws
    // nothing, so the failure holder alone would look like success.
    auto queued = std::make_shared<bool>(false);
    auto step = [](ChatController *controller, std::string text, QueueOptions options,
                    std::shared_ptr<bool> done) -> QCoro::Task<void> {
        const auto service = controller->m_host.service();
        if (!controller->alive())
            co_return;
        co_await service->queueSend(controller->m_peerId, text, options);
        *done = true;
    };
    QueueOptions options;
    options.photo = std::move(photo);
    options.replyTo = std::move(replyTo);
    co_await keys::caught(step(this, std::move(caption), std::move(options), queued), failure);
    if (*failure) {
        if (alive()) {
            const auto failed = textOf(*failure);
            publish(
                {m_state.view, false, false,
                    failed.chat ? *failed.chat : "Не удалось сохранить фотографию на устройстве.",
                    m_state.loaded},
                ViewChanges::none());
        }
        co_return false;
    }
    if (!*queued)
        co_return false;
    if (alive())
        co_await reload();
    co_return true;
}

// Waits for its turn, runs the action as a busy pass and returns the text to show, or none. The
// failure goes to the caller only and is not published as the screen's error.
QCoro::Task<std::optional<std::string>> ChatController::change(Action action)
{
    auto self = shared_from_this();
    // The wait can also end because the controller was disposed, and then the action is not run.
    co_await waitIdle();
    if (!alive())
        co_return std::nullopt;
    publish({m_state.view, true, true, std::nullopt, m_state.loaded}, ViewChanges::none());
    std::optional<std::string> result;
    std::shared_ptr<ChatService> service;
    auto failure = std::make_shared<std::exception_ptr>();
    auto step = [](ChatController *controller, Action act,
                    std::shared_ptr<ChatService> *out) -> QCoro::Task<void> {
        *out = controller->m_host.service();
        co_await act(*out);
    };
    co_await keys::caught(step(this, std::move(action), &service), failure);
    if (*failure) {
        const auto failed = textOf(*failure);
        // A change kept in the outbox is done here: it shows in the view and goes out with the
        // outbox.
        if (!failed.chat)
            result = "Не удалось изменить сообщение.";
        else if (!failed.saved)
            result = failed.chat;
    }
    // Read after a failed action too. If the read itself fails, the old view stays without an
    // error.
    std::optional<ChatView> view;
    if (service) {
        auto read = std::make_shared<std::exception_ptr>();
        auto reading = [](std::shared_ptr<ChatService> s, std::string peer,
                           std::optional<ChatView> *out) -> QCoro::Task<void> {
            auto v = co_await s->view(peer);
            *out = std::move(v);
        };
        co_await keys::caught(reading(service, m_peerId, &view), read);
        if (*read)
            view.reset();
    }
    if (alive()) {
        auto changes = view ? changesTo(*view, service) : ViewChanges::none();
        publish({shown(view ? *view : m_state.view), false, m_resumeWaiters > 0, std::nullopt,
                    m_state.loaded || view.has_value()},
            std::move(changes));
        if (m_host.invalidatePreviews)
            m_host.invalidatePreviews();
    }
    markIdle();
    co_await runPendingRefresh();
    co_return result;
}

QCoro::Task<void> ChatController::retryMessage(std::string id)
{
    auto self = shared_from_this();
    auto failure = std::make_shared<std::exception_ptr>();
    auto step = [](ChatController *controller, std::string message) -> QCoro::Task<void> {
        const auto service = controller->m_host.service();
        co_await service->retryPending(controller->m_peerId, message);
        // A failed read inside reload is swallowed there, so it is not shown as a failed retry.
        co_await controller->reload();
    };
    co_await keys::caught(step(this, std::move(id)), failure);
    if (*failure && alive()) {
        const auto failed = textOf(*failure);
        publish({m_state.view, false, false,
                    failed.chat ? *failed.chat : "Не удалось возобновить отправку сообщения.",
                    m_state.loaded},
            ViewChanges::none());
    }
}

// Marks calls and messages up to the given ids as read, then clears their notifications. It does
// nothing while the chat is off screen, busy or showing an error. A throw in a later step, such as
// checkInbox, also gives false, though the marks were made.
QCoro::Task<bool> ChatController::acknowledge(std::int64_t sequence, std::int64_t callId)
{
    auto self = shared_from_this();
    if (!m_host.onScreen || !m_host.onScreen(m_peerId))
        co_return false;
    if (m_state.error || m_state.busy)
        co_return false;
    auto failure = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    auto step = [](ChatController *controller, std::int64_t seq, std::int64_t call,
                    std::shared_ptr<bool> marked) -> QCoro::Task<void> {
        const auto service = controller->m_host.service();
        const auto &peer = controller->m_peerId;
        if (!controller->alive() || !controller->m_host.onScreen(peer))
            co_return;
        const bool share
            = controller->m_host.sendReadReceipts && controller->m_host.sendReadReceipts();
        // The calls first: a failure there leaves the messages unmarked for the next try.
        co_await service->markCallsRead(peer, call);
        co_await service->markRead(peer, seq, share);
        bool clear = false;
        // Compares and writes in one transaction, so the incoming number cannot change in between.
        // With incoming 12 and seq 10 nothing is written and clear stays false; with seq 12,
        // notified becomes 12. Without an inbox record there is nothing to write, but clearing
        // goes on.
        co_await service->vault()->update([&](VaultTransaction &tx) {
            auto inbox = tx.readLocal("inbox:" + peer);
            if (inbox && keys::integer(inbox, "incoming") > seq)
                return;
            clear = true;
            if (inbox) {
                (*inbox)["notified"] = seq;
                tx.write("inbox:" + peer, *inbox);
            }
        });
        // The marks are sent: their notifications and the counts follow also when the screen
        // closed meanwhile. Only an application that went away meanwhile is left alone.
        *marked = true;
        // Newer messages than those on screen have arrived: their notifications and counts stay.
        if (!clear)
            co_return;
        const auto &host = controller->m_host;
        if (host.reachable && !host.reachable())
            co_return;
        // The captured items may belong to messages up to m_capturedSequence. If that is 40 and
        // seq is 38, they could stand for 39 or 40, so an empty list is passed.
        if (host.clearNotifications)
            host.clearNotifications(peer,
                seq >= controller->m_capturedSequence ? controller->m_captured
                                                      : std::vector<std::shared_ptr<void>> {});
        if (host.checkInbox)
            co_await host.checkInbox();
    };
    co_await keys::caught(step(this, sequence, callId, done), failure);
    co_return !*failure && *done;
}

QCoro::Task<bool> ChatController::loadOlder()
{
    auto self = shared_from_this();
    // True here means nothing failed: a page is already being loaded, or there is none left.
    if (m_loadingOlder || !m_state.view.hasOlder)
        co_return true;
    m_loadingOlder = true;
    auto failure = std::make_shared<std::exception_ptr>();
    auto page = std::make_shared<ChatService::OlderPage>();
    auto step = [](ChatController *controller,
                    std::shared_ptr<ChatService::OlderPage> out) -> QCoro::Task<void> {
        const auto service = controller->m_host.service();
        *out = co_await service->loadOlderPage(controller->m_peerId);
    };
    co_await keys::caught(step(this, page), failure);
    if (*failure) {
        // During a pass the error is neither shown nor remembered, since publishing it would end
        // that pass's busy state.
        if (alive() && !m_state.busy) {
            const auto failed = textOf(*failure);
            m_olderError
                = failed.chat ? *failed.chat : "Не удалось загрузить более старые сообщения.";
            publish(
                {m_state.view, false, false, m_olderError, m_state.loaded}, ViewChanges::none());
        }
        m_loadingOlder = false;
        co_return false;
    }
    // Taken out on success so that only an error set by an earlier page load is cleared below, not
    // one from a refresh.
    const auto clearing = std::exchange(m_olderError, std::nullopt);
    // The page goes in front of what is shown; nothing shown is read again, so a page costs the
    // same at any depth. A refresh under way reads the view with the page in it.
    if (alive() && !m_state.busy) {
        // m_state is left moved-from until the publish below, so no co_await may come in between.
        auto next = std::move(m_state);
        // Only the front of the view can hold the page's messages: it is in sequence order.
        std::int64_t top = 0;
        for (const auto &m : page->messages)
            top = std::max(top, m.sequence().value_or(0));
        // A read during the load may already have put some of the page into the view. For a page
        // of 1 to 50 and a view starting at 48, held gets 48, 49 and 50, and only 1 to 47 go in
        // front.
        std::set<std::string> held;
        for (const auto &m : next.view.messages) {
            if (m.pending() || m.sequence().value_or(0) > top)
                break;
            held.insert(m.id());
        }
        std::vector<LocalMessage> older;
        for (auto &m : page->messages) {
            if (!held.count(m.id()) && !m_removed.count(m.id()))
                older.push_back(std::move(m));
        }
        const auto prepended = older.size();
        next.view.messages.insert(next.view.messages.begin(),
            std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
        next.view.hasOlder = page->hasOlder;
        // Put together here, not read: the next read changes it as a whole (its calls in the
        // page's time come with it).
        next.view.source.reset();
        if (clearing && clearing == next.error)
            next.error.reset();
        // The number of messages put in front goes along with the state, 47 in that example.
        publish(std::move(next), {false, {}, prepended});
    }
    // Reset here and on the failure path; a missed reset would make later calls return at the top
    // without loading.
    m_loadingOlder = false;
    co_return true;
}

} // namespace chats
