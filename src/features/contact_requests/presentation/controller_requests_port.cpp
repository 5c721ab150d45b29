/*
 * Answers the contacts area's questions about requests from the controller's current state at each
 * call; nothing is cached here. The controller's stateChanged is passed on as changed, so a
 * listener reads the getters again after it. Ids come in as QString and are turned into
 * std::string to match those in the state. The two coroutines hand their work to the controller.
 */
#include "features/contact_requests/presentation/controller_requests_port.h"

#include "features/contact_requests/application/contact_requests_controller.h"

#include <algorithm>

namespace contact_requests {

ControllerRequestsPort::ControllerRequestsPort(
    std::shared_ptr<ContactRequestsController> controller, QObject *parent)
    : contacts::RequestsPort(parent)
    , m_controller(std::move(controller))
{
    connect(m_controller.get(), &ContactRequestsController::stateChanged, this,
        &contacts::RequestsPort::changed);
}

int ControllerRequestsPort::incomingLoaded() const
{
    return static_cast<int>(m_controller->state().incoming.size());
}

bool ControllerRequestsPort::incomingMore() const
{
    // The presence of a cursor alone stands for a further page; its content is not looked at.
    return m_controller->state().incomingCursor.has_value();
}

bool ControllerRequestsPort::busy(const QString &userId) const
{
    return m_controller->state().busy.count(userId.toStdString()) > 0;
}

bool ControllerRequestsPort::blocked(const QString &userId) const
{
    const auto &list = m_controller->state().blocked;
    const std::string id = userId.toStdString();
    return std::any_of(
        list.begin(), list.end(), [&](const RequestPeer &peer) { return peer.id == id; });
}

bool ControllerRequestsPort::incomingFrom(const QString &userId) const
{
    const auto &list = m_controller->state().incoming;
    const std::string id = userId.toStdString();
    return std::any_of(list.begin(), list.end(),
        [&](const ContactRequest &request) { return request.peer.id == id; });
}

bool ControllerRequestsPort::outgoingTo(const QString &userId) const
{
    const auto &list = m_controller->state().outgoing;
    const std::string id = userId.toStdString();
    return std::any_of(list.begin(), list.end(),
        [&](const ContactRequest &request) { return request.peer.id == id; });
}

QCoro::Task<void> ControllerRequestsPort::refresh()
{
    // The local shared pointer lives in the coroutine's frame, so the controller outlasts the wait
    // even if this port is destroyed meanwhile. Members must not be used after the co_await.
    const auto controller = m_controller;
    co_await controller->refresh();
}

QCoro::Task<std::optional<QString>> ControllerRequestsPort::block(QString userId, bool block)
{
    const auto controller = m_controller;
    const auto message = co_await controller->block(userId.toStdString(), block);
    if (!message)
        co_return std::nullopt;
    co_return QString::fromStdString(*message);
}

} // namespace contact_requests
