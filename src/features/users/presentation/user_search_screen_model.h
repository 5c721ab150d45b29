#pragma once

// The user search screen over its controller: the query, the found users with the action their
// relationship calls for (from the answer, the contact list and the account's requests), and
// unblocking, whose message comes back as a notice.

#include "core/state/container.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace contacts {
class ContactList;
class RequestsPort;
} // namespace contacts

namespace users {

class UserSearchController;

class UserSearchScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // The text in place of results: the start hint or "nothing found"; empty with results.
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    // Items {id, title, nickname, displayName, avatarId, action, busy}; action is "unblock",
    // "chat", "incoming", "outgoing" or "request".
    Q_PROPERTY(QVariantList results READ results NOTIFY changed)
    Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)

public:
    UserSearchScreenModel(core::state::Container &container, contacts::RequestsPort *requests,
        QObject *parent = nullptr);
    ~UserSearchScreenModel() override;

    QString query() const;
    void setQuery(const QString &query);
    bool busy() const;
    QString errorText() const;
    QString hint() const;
    QVariantList results() const;
    bool hasMore() const;

    Q_INVOKABLE void search();
    Q_INVOKABLE void unblock(const QString &userId);

signals:
    void changed();
    void notice(const QString &text);

private:
    void follow();
    QString actionOf(const QString &id, const QString &relationship) const;
    QCoro::Task<void> unblockNow(QString userId);

    core::state::Container &m_container;
    QPointer<contacts::RequestsPort> m_requests;
    std::shared_ptr<UserSearchController> m_controller;
    std::shared_ptr<contacts::ContactList> m_contacts;
    core::state::Subscription m_controllerWatch;
    core::state::Subscription m_contactsWatch;
    QMetaObject::Connection m_contactsConnection;
};

} // namespace users
