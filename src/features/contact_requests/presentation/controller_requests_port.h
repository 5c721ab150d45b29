/*
 * Declares the adapter that lets the contacts area ask about requests through its own interface,
 * without knowing the controller behind it.
 */
#pragma once

// The contacts area's view of contact requests, served by the request controller.

#include "features/contacts/application/requests_port.h"

#include <memory>

namespace contact_requests {

class ContactRequestsController;

class ControllerRequestsPort : public contacts::RequestsPort
{
    Q_OBJECT

public:
    // The controller must not be null: the constructor connects to it and the getters dereference
    // it.
    explicit ControllerRequestsPort(
        std::shared_ptr<ContactRequestsController> controller, QObject *parent = nullptr);

    int incomingLoaded() const override;
    bool incomingMore() const override;
    bool busy(const QString &userId) const override;
    bool blocked(const QString &userId) const override;
    bool incomingFrom(const QString &userId) const override;
    bool outgoingTo(const QString &userId) const override;
    QCoro::Task<void> refresh() override;
    QCoro::Task<std::optional<QString>> block(QString userId, bool block) override;

private:
    // Shared, so that a running refresh or block can hold it longer than this port lives.
    std::shared_ptr<ContactRequestsController> m_controller;
};

} // namespace contact_requests
