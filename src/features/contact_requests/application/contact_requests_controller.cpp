/*
 * Keeps the lists of incoming and outgoing requests and blocked peers, and runs the user's actions
 * on them. Each change copies m_state, edits the copy and hands it to publish(). Refreshes are
 * shared: callers who arrive during one wait for its end, and a time-out bounds the wait. A
 * refresh raises m_generation, by which loadMore() and loadMoreBlocked() notice that their page
 * belongs to an older list. Actions go through action(), which blocks a second one under the same
 * key and refreshes the lists afterwards.
 */
#include "features/contact_requests/application/contact_requests_controller.h"

#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/shared_run.h"
#include "features/contact_requests/data/contact_requests_gateway.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "features/contacts/domain/contact.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

namespace contact_requests {

using contacts::ContactFailure;

// The results of one refresh, carried together so that the three lists and their cursors change in
// a single publish.
struct ContactRequestsController::Loaded
{
    RequestPage<ContactRequest> incoming;
    RequestPage<ContactRequest> outgoing;
    RequestPage<RequestPeer> blocked;
};

namespace {

// The overloads let reload() drop duplicates in both kinds of page.
std::string keyOf(const ContactRequest &request)
{
    return request.id;
}
std::string keyOf(const RequestPeer &peer)
{
    return peer.id;
}

// Pages until at least `minimum` items were collected or the server has no more; items seen
// before are dropped, a cursor seen before is a fault of the server.
template <class T>
QCoro::Task<RequestPage<T>> reload(
    std::function<QCoro::Task<RequestPage<T>>(std::optional<std::string>)> fetch,
    std::size_t minimum)
{
    RequestPage<T> result;
    std::set<std::string> keys;
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    // At least one page is fetched, even for a minimum of 0. With pages of 20 distinct items and a
    // minimum of 25, two pages are read and all 40 items kept, since the cursor continues after
    // the last whole page.
    do {
        RequestPage<T> page = co_await fetch(cursor);
        for (auto &item : page.items) {
            if (keys.insert(keyOf(item)).second)
                result.items.push_back(std::move(item));
        }
        cursor = page.nextCursor;
        // Repeated pages add no new items, so without this check a server that cycles through its
        // cursors would keep the loop running.
        if (cursor && !cursors.insert(*cursor).second)
            throw ContactFailure(ContactRequestsController::kRepeatedPage);
    } while (cursor && result.items.size() < minimum);
    result.nextCursor = cursor;
    co_return result;
}

// Stores the outcome instead of throwing, so load() can wait for all its tasks before it reports a
// failure. Both references must outlive the task.
template <class T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error)
{
    try {
        T result = co_await std::move(task);
        value = std::move(result);
    } catch (...) {
        error = std::current_exception();
    }
}

} // namespace

ContactRequestsController::ContactRequestsController(
    Links links, std::chrono::milliseconds refreshTimeout)
    : m_links(std::move(links))
    , m_timeout(refreshTimeout)
{ }

ContactRequestsController::~ContactRequestsController() = default;

// The state is replaced before the signal, so handlers read the new one.
void ContactRequestsController::publish(ContactRequestsState state)
{
    m_state = std::move(state);
    emit stateChanged();
}

QCoro::Task<void> ContactRequestsController::refresh()
{
    return shared(true);
}

// Shows the loading mark only until a first refresh has succeeded; later polls run quietly.
QCoro::Task<void> ContactRequestsController::poll()
{
    return shared(!m_state.initialized);
}

QCoro::Task<void> ContactRequestsController::shared(bool loading)
{
    // A caller who joins a running refresh gets its loading mark, not the one asked for. The local
    // pointer keeps the run alive during the wait, after m_refresh has let go of it.
    auto run = m_refresh;
    if (!run) {
        run = std::make_shared<SharedRun<bool>>();
        // Stored before runShared(), because a QCoro task starts at once and may reach the reset
        // of m_refresh before returning here.
        m_refresh = run;
        runShared(loading, run);
    }
    co_await SharedRunEnded<bool> {run.get()};
}

QCoro::Task<void> ContactRequestsController::runShared(
    bool loading, std::shared_ptr<SharedRun<bool>> run)
{
    co_await refreshOnce(loading);
    // Cleared before finish(), so a waiter that goes on to refresh again starts a new run instead
    // of joining the ended one.
    if (m_refresh == run)
        m_refresh.reset();
    run->finish();
}

QCoro::Task<void> ContactRequestsController::refreshOnce(bool loading)
{
    if (m_refreshing)
        co_return;
    m_refreshing = true;
    // Pages requested by loadMore() before this point carry an older number and are dropped when
    // they arrive.
    const int generation = ++m_generation;
    // The lists and a former error stay in place while loading; the error goes only when a load
    // succeeds.
    auto started = m_state;
    started.loading = loading;
    publish(std::move(started));

    // The load is not stopped by the time-out; its late result is dropped.
    auto race = std::make_shared<SharedRun<Loaded>>();
    // The timer and the load both check `done` first, so whichever comes first decides the
    // outcome. The timer holds its own reference to the race, which may be long over when it
    // fires.
    QTimer::singleShot(m_timeout, this, [race] {
        if (race->done)
            return;
        race->error = std::make_exception_ptr(ContactFailure(kTimedOut));
        race->finish();
    });
    // Everything is passed as a parameter because parameters are moved into the coroutine's frame;
    // captures would die with this temporary lambda while the load is still running.
    [](QCoro::Task<Loaded> loading, std::shared_ptr<SharedRun<Loaded>> race) -> QCoro::Task<void> {
        std::optional<Loaded> value;
        std::exception_ptr error;
        co_await capture(std::move(loading), value, error);
        if (race->done)
            co_return;
        race->value = std::move(value);
        race->error = error;
        race->finish();
    }(load(), race);
    co_await SharedRunEnded<Loaded> {race.get()};

    if (m_current && generation == m_generation) {
        // Copied anew after the wait, since an action may have changed the busy keys meanwhile;
        // publishing the earlier copy would undo that.
        auto next = m_state;
        next.loading = false;
        if (race->error) {
            // After a failure the lists and cursors stay as they were.
            next.error = failureMessage(race->error);
        } else {
            next.incoming = std::move(race->value->incoming.items);
            next.incomingCursor = race->value->incoming.nextCursor;
            next.outgoing = std::move(race->value->outgoing.items);
            next.outgoingCursor = race->value->outgoing.nextCursor;
            next.blocked = std::move(race->value->blocked.items);
            next.blockedCursor = race->value->blocked.nextCursor;
            next.initialized = true;
            next.error.reset();
        }
        publish(std::move(next));
        if (!race->error && m_links.invalidateContacts)
            m_links.invalidateContacts();
    }
    m_refreshing = false;
}

QCoro::Task<ContactRequestsController::Loaded> ContactRequestsController::load()
{
    // The sizes shown now become the minimum to load, so a refresh does not shrink a list the user
    // has paged through: with 40 shown and pages of 20, two pages are read again.
    const std::size_t incomingShown = m_state.incoming.size();
    const std::size_t outgoingShown = m_state.outgoing.size();
    const std::size_t blockedShown = m_state.blocked.size();
    std::shared_ptr<ContactRequestsService> service = co_await m_links.service();
    const auto gateway = m_links.gateway;
    // The lambda shares ownership of the service, which therefore lives as long as the paging
    // does.
    std::function<QCoro::Task<RequestPage<ContactRequest>>(std::optional<std::string>)> incoming
        = [service](std::optional<std::string> cursor) {
              return service->requests(std::move(cursor), true);
          };
    std::function<QCoro::Task<RequestPage<ContactRequest>>(std::optional<std::string>)> outgoing
        = [service](std::optional<std::string> cursor) {
              return service->requests(std::move(cursor), false);
          };
    std::function<QCoro::Task<RequestPage<RequestPeer>>(std::optional<std::string>)> blocked
        = [gateway](
              std::optional<std::string> cursor) { return gateway->blocked(std::move(cursor)); };
    std::optional<RequestPage<ContactRequest>> in;
    std::optional<RequestPage<ContactRequest>> out;
    std::optional<RequestPage<RequestPeer>> peers;
    std::exception_ptr inError;
    std::exception_ptr outError;
    std::exception_ptr peersError;
    // The three run at the same time; the first failure in list order is reported.
    auto first = capture(reload(incoming, incomingShown), in, inError);
    auto second = capture(reload(outgoing, outgoingShown), out, outError);
    auto third = capture(reload(blocked, blockedShown), peers, peersError);
    co_await std::move(first);
    co_await std::move(second);
    co_await std::move(third);
    // Thrown only after all three have ended, because capture() writes into locals of this
    // coroutine.
    for (const auto &error : {inError, outError, peersError}) {
        if (error)
            std::rethrow_exception(error);
    }
    co_return Loaded {std::move(*in), std::move(*out), std::move(*peers)};
}

// Appends one page to the chosen list. Does nothing at the end of the list or while another load
// is marked in the state.
QCoro::Task<void> ContactRequestsController::loadMore(bool incoming)
{
    const auto cursor = incoming ? m_state.incomingCursor : m_state.outgoingCursor;
    if (!cursor || m_state.loading)
        co_return;
    // Remembered but not raised: paging does not make other loads outdated, while a refresh makes
    // this one so.
    const int generation = m_generation;
    auto started = m_state;
    started.loading = true;
    started.error.reset();
    publish(std::move(started));
    std::optional<RequestPage<ContactRequest>> page;
    std::exception_ptr error;
    try {
        std::shared_ptr<ContactRequestsService> service = co_await m_links.service();
        RequestPage<ContactRequest> fetched = co_await service->requests(cursor, incoming);
        page = std::move(fetched);
    } catch (...) {
        error = std::current_exception();
    }
    // The newer refresh has taken over the loading mark, so nothing is published here.
    if (!m_current || generation != m_generation)
        co_return;
    auto next = m_state;
    next.loading = false;
    if (error) {
        next.error = failureMessage(error);
    } else {
        auto &list = incoming ? next.incoming : next.outgoing;
        // Entries can move between pages while the list changes on the server; an id already shown
        // is skipped and keeps its place.
        std::set<std::string> known;
        for (const auto &request : list)
            known.insert(request.id);
        for (auto &request : page->items) {
            if (known.insert(request.id).second)
                list.push_back(std::move(request));
        }
        (incoming ? next.incomingCursor : next.outgoingCursor) = page->nextCursor;
    }
    publish(std::move(next));
}

// The same steps as loadMore(), but the page comes straight from the gateway and no service is
// needed.
QCoro::Task<void> ContactRequestsController::loadMoreBlocked()
{
    const auto cursor = m_state.blockedCursor;
    if (!cursor || m_state.loading)
        co_return;
    const int generation = m_generation;
    auto started = m_state;
    started.loading = true;
    started.error.reset();
    publish(std::move(started));
    std::optional<RequestPage<RequestPeer>> page;
    std::exception_ptr error;
    try {
        RequestPage<RequestPeer> fetched = co_await m_links.gateway->blocked(cursor);
        page = std::move(fetched);
    } catch (...) {
        error = std::current_exception();
    }
    if (!m_current || generation != m_generation)
        co_return;
    auto next = m_state;
    next.loading = false;
    if (error) {
        next.error = failureMessage(error);
    } else {
        std::set<std::string> known;
        for (const auto &peer : next.blocked)
            known.insert(peer.id);
        for (auto &peer : page->items) {
            if (known.insert(peer.id).second)
                next.blocked.push_back(std::move(peer));
        }
        next.blockedCursor = page->nextCursor;
    }
    publish(std::move(next));
}

// Refreshes and then pages through the incoming requests until the wanted one is listed, the list
// ends or an error appears. It reports nothing itself; the state holds the outcome.
QCoro::Task<void> ContactRequestsController::openRequest(std::string requestId)
{
    co_await refresh();
    while (m_current) {
        if (m_state.error || !m_state.incomingCursor)
            break;
        const bool listed = std::any_of(m_state.incoming.begin(), m_state.incoming.end(),
            [&](const ContactRequest &request) { return request.id == requestId; });
        if (listed)
            break;
        const auto cursor = m_state.incomingCursor;
        co_await loadMore(true);
        // An unchanged cursor means that loadMore() brought nothing, for instance because another
        // load was marked. Trying again at once could loop without progress.
        if (m_state.incomingCursor == cursor)
            break;
    }
}

// Runs one operation under a busy key and returns the failure text, or nothing on success. The
// operation is held by value in this coroutine's frame, so what its lambda captured stays alive
// until it ends.
QCoro::Task<std::optional<std::string>> ContactRequestsController::action(
    std::string key, Operation operation)
{
    // Actions on one user share the user id as key and so exclude each other; actions on different
    // users may overlap.
    if (m_state.busy.contains(key))
        co_return std::string(kBusy);
    auto started = m_state;
    started.busy.insert(key);
    started.error.reset();
    publish(std::move(started));
    std::exception_ptr failure;
    try {
        std::shared_ptr<ContactRequestsService> service = co_await m_links.service();
        co_await operation(*service);
    } catch (...) {
        failure = std::current_exception();
    }
    std::optional<std::string> message;
    if (!failure) {
        if (m_current) {
            if (m_links.invalidateContacts)
                m_links.invalidateContacts();
            // A refresh already running may have read the lists before the operation took effect.
            // It is waited out first, so that refresh() below does not just join it.
            if (m_refresh)
                co_await shared(true);
            co_await refresh();
        }
    } else {
        if (m_current)
            co_await refresh();
        // Returned to the caller and not left to the state, where the refresh above may have
        // cleared or replaced the error.
        message = failureMessage(failure);
    }
    if (m_current) {
        auto next = m_state;
        // The key is released only after the refresh, and from the current state, so keys added by
        // other actions remain.
        next.busy.erase(key);
        publish(std::move(next));
    }
    co_return message;
}

QCoro::Task<std::optional<std::string>> ContactRequestsController::decide(
    ContactRequest request, RequestAction action)
{
    const std::string requestId = request.id;
    // The operation can resume after the controller is destroyed; the guarded pointer then reads
    // as null.
    QPointer<ContactRequestsController> self(this);
    auto operation
        = [self, requestId, action](ContactRequestsService &service) -> QCoro::Task<void> {
        co_await service.decide(requestId, action);
        if (action == RequestAction::accept && self && self->m_current)
            self->prepareAcceptedContact();
    };
    // Keyed by the peer, not the request, so that deciding also excludes block() and send() for
    // the same user.
    return this->action(request.peer.id, operation);
}

QCoro::Task<std::optional<std::string>> ContactRequestsController::block(
    std::string userId, bool block)
{
    // Copied so that the operation does not reach back into the controller. It runs only when
    // blocking, not when unblocking, and only after the gateway call has succeeded.
    auto pausePeer = m_links.pausePeer;
    auto operation
        = [userId, block, pausePeer](ContactRequestsService &service) -> QCoro::Task<void> {
        co_await service.gateway()->block(userId, block);
        if (block && pausePeer)
            co_await pausePeer(userId);
    };
    return action(userId, operation);
}

QCoro::Task<std::optional<std::string>> ContactRequestsController::send(
    std::string userId, std::string text)
{
    auto operation = [userId, text](ContactRequestsService &service) -> QCoro::Task<void> {
        co_await service.send(userId, text);
    };
    return action(userId, operation);
}

// Shares kProfileKey with rotateKey(), so the profile key is not revoked and replaced at the same
// time.
QCoro::Task<std::optional<std::string>> ContactRequestsController::revokeKey()
{
    return action(kProfileKey, [](ContactRequestsService &service) -> QCoro::Task<void> {
        co_await service.revokeCurrentKey();
    });
}

QCoro::Task<std::optional<std::string>> ContactRequestsController::rotateKey()
{
    return action(kProfileKey, [](ContactRequestsService &service) -> QCoro::Task<void> {
        co_await service.ensureKey(true);
    });
}

QCoro::Task<void> ContactRequestsController::prepareAcceptedContact()
{
    // The new contact can write at once only when this device published its chat keys; a
    // failure here is left to the inbox's next check.
    if (!m_links.publishAcceptedKeys)
        co_return;
    try {
        co_await m_links.publishAcceptedKeys();
    } catch (...) { }
}

// Rethrows the stored exception to sort it by type; an unknown type gets the generic text. The
// pointer must not be null.
std::string ContactRequestsController::failureMessage(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RequestGreetingFailure &greeting) {
        return greeting.message();
    } catch (const ContactFailure &contact) {
        if (!contact.retryAt())
            return contact.message();
        // Microseconds become milliseconds: 1700000000000000 / 1000 = 1700000000000. The format
        // drops leading zeros from day, month and hour, so 5 March, 09:07 reads "5.3 9:07".
        const auto local
            = QDateTime::fromMSecsSinceEpoch(contact.retryAt()->microsecondsSinceEpoch() / 1000)
                  .toLocalTime();
        return contact.message() + " Можно повторить после "
            + local.toString(QStringLiteral("d.M H:mm")).toStdString() + ".";
    } catch (...) { }
    return kGeneric;
}

} // namespace contact_requests
