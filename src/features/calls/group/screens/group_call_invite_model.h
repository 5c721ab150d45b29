#pragma once

// The panel that invites one more contact into the running group call: who can still be
// invited, whether the panel takes a tap, and the controller's answer. One invitation at a time.

#include "features/calls/group/screens/group_call_screen_context.h"
#include "features/calls/group/screens/group_call_screen_port.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace calls {

class GroupCallInviteModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group call overlay or the root controller")
    // False while the curtain is shown or the account is locked: the panel draws nothing.
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool full READ full NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    // Rows {id, title, nickname, displayName, avatarId} in list order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

public:
    GroupCallInviteModel(std::shared_ptr<GroupCallScreenPort> port,
        std::shared_ptr<GroupCallScreenContext> context, QObject *parent = nullptr);
    ~GroupCallInviteModel() override;

    bool shown() const;
    bool full() const;
    bool enabled() const;
    bool busy() const { return m_busy; }
    QString errorText() const { return m_errorText; }
    bool loading() const;
    bool failed() const;
    QVariantList rows() const;

    Q_INVOKABLE void invite(const QString &contactId);
    // A new panel starts not busy and without error.
    Q_INVOKABLE void reset();

signals:
    void changed();
    // The invitation went through: back to the call.
    void closeRequested();

private:
    QCoro::Task<void> inviteNow(std::string contactId, std::uint64_t panel);

    std::shared_ptr<GroupCallScreenPort> m_port;
    std::shared_ptr<GroupCallScreenContext> m_context;
    bool m_busy = false;
    QString m_errorText;
    // Each reset counts, so the answer to an earlier panel's tap is dropped.
    std::uint64_t m_panel = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace calls
