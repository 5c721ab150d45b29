#pragma once

// What the home screen and user search read of the account's contact requests and ask of them.
// The request area serves it over its controller; this area never sees that controller, so the
// request area may depend on contacts and not the other way round.

#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace contacts {

class RequestsPort : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Incoming requests loaded so far, and whether the server holds a further page of them.
    virtual int incomingLoaded() const = 0;
    virtual bool incomingMore() const = 0;
    // An action on this user (or the greeting key) runs.
    virtual bool busy(const QString &userId) const = 0;
    virtual bool blocked(const QString &userId) const = 0;
    virtual bool incomingFrom(const QString &userId) const = 0;
    virtual bool outgoingTo(const QString &userId) const = 0;

    virtual QCoro::Task<void> refresh() = 0;
    // None on success, else the message to show.
    virtual QCoro::Task<std::optional<QString>> block(QString userId, bool block) = 0;

signals:
    void changed();
};

} // namespace contacts
