#pragma once

#include "features/contact_requests/domain/contact_request.h"

#include <QObject>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace contact_requests {

class ContactRequestsGateway;
class ContactRequestsService;
template <class T> struct SharedRun;

struct ContactRequestsState
{
    std::vector<ContactRequest> incoming; // the server's order, pages appended
    std::vector<ContactRequest> outgoing;
    std::vector<RequestPeer> blocked;
    std::optional<std::string> incomingCursor; // none: every page is loaded
    std::optional<std::string> outgoingCursor;
    std::optional<std::string> blockedCursor;
    bool loading = false;
    bool initialized = false; // a refresh has completed at least once
    std::optional<std::string> error; // the last load failure, ready to show
    std::set<std::string> busy; // peer ids of running actions, or "profile-key"
};

// The requests screen's, home screen's, user search's and send dialog's view of the account's
// contact requests: paged lists, one refresh at a time with a time-out, one action per peer, and
// every failure as one ready text.
class ContactRequestsController : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *kBusy = "Операция уже выполняется.";
    static constexpr const char *kTimedOut
        = "Сервер не ответил вовремя. Попробуйте обновить запросы ещё раз.";
    static constexpr const char *kRepeatedPage = "Сервер повторил страницу запросов.";
    static constexpr const char *kGeneric
        = "Не удалось обновить запросы. Сохранённые данные не изменены.";
    static constexpr const char *kProfileKey = "profile-key";
    static constexpr std::chrono::milliseconds kRefreshTimeout {20'000};

    // What the controller reaches outside itself; empty follow-ups are skipped.
    struct Links
    {
        std::function<QCoro::Task<std::shared_ptr<ContactRequestsService>>()> service;
        std::shared_ptr<ContactRequestsGateway> gateway;
        std::function<void()> invalidateContacts;
        std::function<QCoro::Task<void>(std::string peerId)> pausePeer;
        std::function<QCoro::Task<void>()> publishAcceptedKeys;
    };

    explicit ContactRequestsController(
        Links links, std::chrono::milliseconds refreshTimeout = kRefreshTimeout);
    ~ContactRequestsController() override;

    const ContactRequestsState &state() const { return m_state; }
    void dispose() { m_current = false; }

    QCoro::Task<void> refresh();
    // The background reload: the loading mark only before the first successful load.
    QCoro::Task<void> poll();
    QCoro::Task<void> loadMore(bool incoming);
    QCoro::Task<void> loadMoreBlocked();
    // Pages on until the incoming list holds the request or the server has no more.
    QCoro::Task<void> openRequest(std::string requestId);

    // None on success, else the message to show.
    QCoro::Task<std::optional<std::string>> decide(ContactRequest request, RequestAction action);
    QCoro::Task<std::optional<std::string>> block(std::string userId, bool block);
    QCoro::Task<std::optional<std::string>> send(std::string userId, std::string text);
    QCoro::Task<std::optional<std::string>> revokeKey();
    QCoro::Task<std::optional<std::string>> rotateKey();

    static std::string failureMessage(std::exception_ptr failure);

signals:
    void stateChanged();

private:
    struct Loaded;
    using Operation = std::function<QCoro::Task<void>(ContactRequestsService &)>;

    void publish(ContactRequestsState state);
    QCoro::Task<void> shared(bool loading);
    QCoro::Task<void> runShared(bool loading, std::shared_ptr<SharedRun<bool>> run);
    QCoro::Task<void> refreshOnce(bool loading);
    QCoro::Task<Loaded> load();
    QCoro::Task<std::optional<std::string>> action(std::string key, Operation operation);
    QCoro::Task<void> prepareAcceptedContact();

    Links m_links;
    std::chrono::milliseconds m_timeout;
    ContactRequestsState m_state;
    bool m_current = true;
    bool m_refreshing = false;
    int m_generation = 0;
    std::shared_ptr<SharedRun<bool>> m_refresh;
};

} // namespace contact_requests
