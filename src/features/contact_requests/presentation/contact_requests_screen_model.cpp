/*
 * Presents the controller's request state to QML and passes the user's actions on to it. The model
 * keeps no lists of its own: a property read builds its value from the controller's current state,
 * and the controller's stateChanged is relayed as the signal that makes QML read again. Actions
 * run as coroutines whose tasks the slots drop. Loading reports through the controller's state,
 * while decisions, blocking and key changes may return a message, which goes out as a notice if
 * the model still exists.
 */
#include "features/contact_requests/presentation/contact_requests_screen_model.h"

#include "features/contact_requests/application/contact_requests_controller.h"
#include "features/contacts/domain/contact.h"

#include <QDateTime>
#include <QPointer>

namespace contact_requests {

namespace {

QString text(const std::optional<std::string> &value)
{
    return value ? QString::fromStdString(*value) : QString();
}

QVariantMap peerItem(const RequestPeer &peer, bool busy)
{
    const auto displayName = peer.displayName
        ? std::optional<QString>(QString::fromStdString(*peer.displayName))
        : std::nullopt;
    const QString nickname = QString::fromStdString(peer.nickname);
    return {{QStringLiteral("peerId"), QString::fromStdString(peer.id)},
        {QStringLiteral("title"), contacts::contactTitle(displayName, nickname)},
        {QStringLiteral("nickname"), nickname},
        {QStringLiteral("displayName"), text(peer.displayName)},
        {QStringLiteral("avatarId"), text(peer.avatarId)}, {QStringLiteral("busy"), busy}};
}

} // namespace

ContactRequestsScreenModel::ContactRequestsScreenModel(
    RequestScreenLinks links, std::optional<std::string> requestId, QObject *parent)
    : QObject(parent)
    , m_links(std::move(links))
    , m_requestId(std::move(requestId))
{
    // One signal serves all the properties, so a single state change makes QML rebuild each list
    // it is bound to.
    connect(m_links.controller.get(), &ContactRequestsController::stateChanged, this,
        &ContactRequestsScreenModel::changed);
}

ContactRequestsScreenModel::~ContactRequestsScreenModel() = default;

QString ContactRequestsScreenModel::expiryText(const core::UtcTime &time)
{
    // Qt counts in milliseconds, so the remaining microseconds are cut: 1500999 becomes 1500. Day,
    // month and hour get no leading zero, as in "5.3.2025 9:07".
    return QDateTime::fromMSecsSinceEpoch(time.microsecondsSinceEpoch() / 1000)
        .toLocalTime()
        .toString(QStringLiteral("d.M.yyyy H:mm"));
}

QVariantList ContactRequestsScreenModel::requests(bool incoming) const
{
    const auto &state = m_links.controller->state();
    const auto &list = incoming ? state.incoming : state.outgoing;
    QVariantList items;
    for (const auto &request : list) {
        // Busy marks are looked up by peer id, not request id, so requests with the same peer are
        // busy together.
        QVariantMap item = peerItem(request.peer, state.busy.count(request.peer.id) > 0);
        const bool opened = m_requestId && *m_requestId == request.id;
        item.insert(QStringLiteral("id"), QString::fromStdString(request.id));
        item.insert(QStringLiteral("greeting"), text(request.greetingText));
        item.insert(QStringLiteral("unreadable"), request.unreadable);
        item.insert(QStringLiteral("expires"),
            QStringLiteral("Действует до ") + expiryText(request.expiresAt));
        item.insert(QStringLiteral("opened"), opened);
        // The request to open stands first; the others keep the controller's order.
        if (opened)
            items.prepend(item);
        else
            items.append(item);
    }
    return items;
}

QVariantList ContactRequestsScreenModel::incoming() const
{
    return requests(true);
}

QVariantList ContactRequestsScreenModel::outgoing() const
{
    return requests(false);
}

QVariantList ContactRequestsScreenModel::blocked() const
{
    const auto &state = m_links.controller->state();
    QVariantList items;
    for (const auto &peer : state.blocked) {
        QVariantMap item = peerItem(peer, state.busy.count(peer.id) > 0);
        // Here "id" is the user's id, the one block() takes, and not a request id as in the other
        // two lists.
        item.insert(QStringLiteral("id"), QString::fromStdString(peer.id));
        items.append(item);
    }
    return items;
}

QString ContactRequestsScreenModel::incomingTab() const
{
    const auto &state = m_links.controller->state();
    // The count covers only the requests loaded so far, and a cursor means there are more: 20
    // loaded with a cursor give "Входящие (20+)".
    return QStringLiteral("Входящие (") + QString::number(state.incoming.size())
        + (state.incomingCursor ? QStringLiteral("+") : QString()) + QStringLiteral(")");
}

bool ContactRequestsScreenModel::incomingMore() const
{
    return m_links.controller->state().incomingCursor.has_value();
}

bool ContactRequestsScreenModel::outgoingMore() const
{
    return m_links.controller->state().outgoingCursor.has_value();
}

bool ContactRequestsScreenModel::blockedMore() const
{
    return m_links.controller->state().blockedCursor.has_value();
}

bool ContactRequestsScreenModel::loading() const
{
    return m_links.controller->state().loading;
}

QString ContactRequestsScreenModel::errorText() const
{
    return text(m_links.controller->state().error);
}

bool ContactRequestsScreenModel::keyBusy() const
{
    // This fixed entry is looked up in the same set as the peer ids, so it must never equal one of
    // them.
    return m_links.controller->state().busy.count(ContactRequestsController::kProfileKey) > 0;
}

QString ContactRequestsScreenModel::emptyText(const QString &tab) const
{
    const auto &state = m_links.controller->state();
    // Until the state is initialized an empty list does not mean there are no requests, so this
    // goes ahead of the tab texts. A tab name other than the two tested below gets the blocked
    // text.
    if (!state.initialized)
        return state.loading ? QStringLiteral("Загрузка запросов…")
                             : QStringLiteral("Запросы пока не загружены.");
    if (tab == QStringLiteral("incoming"))
        return QStringLiteral("Входящих запросов нет");
    if (tab == QStringLiteral("outgoing"))
        return QStringLiteral("Исходящих запросов нет");
    return QStringLiteral("Заблокированных пользователей нет");
}

void ContactRequestsScreenModel::start()
{
    startNow();
}

QCoro::Task<void> ContactRequestsScreenModel::startNow()
{
    const auto controller = m_links.controller;
    if (m_requestId)
        co_await controller->openRequest(*m_requestId);
    else
        co_await controller->refresh();
}

void ContactRequestsScreenModel::refresh()
{
    // Unlike start(), this does not ask for the request to open; if that request is in the
    // reloaded list, it is still put first and marked.
    const auto controller = m_links.controller;
    awaitNow([controller] { return controller->refresh(); });
}

void ContactRequestsScreenModel::loadMore(bool incoming)
{
    const auto controller = m_links.controller;
    awaitNow([controller, incoming] { return controller->loadMore(incoming); });
}

void ContactRequestsScreenModel::loadMoreBlocked()
{
    const auto controller = m_links.controller;
    awaitNow([controller] { return controller->loadMoreBlocked(); });
}

// `operation` is taken by value so that the lambda and its captures live in the coroutine frame; a
// reference would dangle once the calling slot returned.
QCoro::Task<void> ContactRequestsScreenModel::awaitNow(std::function<QCoro::Task<void>()> operation)
{
    // Load failures land in the controller's error; nothing else to show here.
    co_await operation();
}

void ContactRequestsScreenModel::decide(const QString &requestId, const char *action)
{
    const auto &state = m_links.controller->state();
    const std::string id = requestId.toStdString();
    // Held as a copy, because the lists belong to the controller and can change while the decision
    // is under way.
    std::optional<ContactRequest> request;
    for (const auto *list : {&state.incoming, &state.outgoing}) {
        for (const auto &item : *list) {
            if (item.id == id)
                request = item;
        }
    }
    // An id found in neither list, such as one a reload has removed, is dropped without a notice.
    if (!request)
        return;
    // A std::string makes == compare the letters and not the pointers. A name other than the two
    // tested below means cancel.
    const std::string name = action;
    const RequestAction chosen = name == "accept" ? RequestAction::accept
        : name == "reject"                        ? RequestAction::reject
                                                  : RequestAction::cancel;
    const auto controller = m_links.controller;
    runNow(
        [controller, request = *request, chosen] { return controller->decide(request, chosen); });
}

void ContactRequestsScreenModel::block(const QString &userId, bool on)
{
    const auto controller = m_links.controller;
    runNow([controller, id = userId.toStdString(), on] { return controller->block(id, on); });
}

void ContactRequestsScreenModel::rotateKey()
{
    const auto controller = m_links.controller;
    runNow([controller] { return controller->rotateKey(); });
}

void ContactRequestsScreenModel::revokeKey()
{
    const auto controller = m_links.controller;
    runNow([controller] { return controller->revokeKey(); });
}

QCoro::Task<void> ContactRequestsScreenModel::runNow(
    std::function<QCoro::Task<std::optional<std::string>>()> action)
{
    // Made before the wait: the model can be destroyed while the action runs, and the pointer then
    // turns null, so no signal is sent from a dead object. An action without a message ends
    // silently.
    QPointer guard(this);
    const auto message = co_await action();
    if (guard && message)
        emit notice(QString::fromStdString(*message));
}

} // namespace contact_requests
