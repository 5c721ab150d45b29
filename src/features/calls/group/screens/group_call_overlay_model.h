#pragma once

// The group call layer over the whole window: what it shows (nothing, the ringing banner, the
// invite panel or the call), the call's title and status, one tile per participant and the
// state of the controls. The invite panel's flag starts anew with every call.

#include "features/calls/group/screens/group_call_invite_model.h"
#include "features/calls/group/screens/group_call_screen_context.h"
#include "features/calls/group/screens/group_call_screen_port.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <map>
#include <memory>

namespace calls {

class GroupCallOverlayModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    // "none", "banner", "invite" or "call".
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString groupId READ groupId NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // The call ended by a failure: its status is drawn as an error, a normal end is not.
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    // The participants' ids in grid order; changes only when the ids do, so tiles stay.
    Q_PROPERTY(QStringList tileIds READ tileIds NOTIFY tilesChanged)
    // Rises with every change; tiles read tile() again on it.
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)
    Q_PROPERTY(bool muted READ muted NOTIFY changed)
    Q_PROPERTY(bool speaker READ speaker NOTIFY changed)
    Q_PROPERTY(bool camera READ camera NOTIFY changed)
    Q_PROPERTY(bool autoHide READ autoHide NOTIFY changed)
    Q_PROPERTY(bool invitePanelOpen READ invitePanelOpen NOTIFY changed)
    Q_PROPERTY(GroupCallInviteModel *inviteModel READ inviteModel CONSTANT)

public:
    GroupCallOverlayModel(std::shared_ptr<GroupCallScreenPort> port,
        std::shared_ptr<GroupCallScreenContext> context, QObject *parent = nullptr);

    QString view() const;
    QString phase() const;
    QString groupId() const;
    QString title() const;
    QString statusText() const;
    bool failed() const
    {
        return m_session && m_session->phase == CallPhase::ended && m_session->failed;
    }
    QStringList tileIds() const { return m_tileIds; }
    int revision() const { return m_revision; }
    bool canAdd() const;
    bool muted() const { return m_session && m_session->muted; }
    bool speaker() const { return m_session && m_session->speaker; }
    bool camera() const { return m_session && m_session->camera; }
    bool autoHide() const { return m_session && m_session->phase == CallPhase::active; }
    bool invitePanelOpen() const { return m_invitePanelOpen; }
    GroupCallInviteModel *inviteModel() { return &m_invite; }

    // A participant's tile {id, own, name, status, showVideo, stream, mirror, videoKey,
    // nickname, displayName, avatarId}; {} for an id not in the grid.
    Q_INVOKABLE QVariantMap tile(const QString &id) const;
    // The grid: 2 columns for more than 2 tiles, a width of at least 500, or a height not above
    // the width; else 1. Tiles share the height with 10 between rows, at least 1 high.
    Q_INVOKABLE static int columns(int count, qreal width, qreal height);
    Q_INVOKABLE static qreal tileHeight(int count, int columns, qreal height);

    Q_INVOKABLE void accept() { m_port->accept(); }
    Q_INVOKABLE void leave() { m_port->leave(); }
    Q_INVOKABLE void toggleMute() { m_port->toggleMute(); }
    Q_INVOKABLE void toggleSpeaker() { m_port->toggleSpeaker(); }
    Q_INVOKABLE void toggleCamera() { m_port->toggleCamera(); }
    Q_INVOKABLE void openInvitePanel();
    Q_INVOKABLE void closeInvitePanel();

signals:
    void changed();
    void tilesChanged();

private:
    void refresh();
    std::vector<std::string> participants() const;

    std::shared_ptr<GroupCallScreenPort> m_port;
    std::shared_ptr<GroupCallScreenContext> m_context;
    GroupCallInviteModel m_invite;
    std::optional<GroupCallScreenSession> m_session;
    std::string m_ownId;
    QStringList m_tileIds;
    // Held here so that the pictures QML draws outlive the session that named them.
    std::map<std::string, std::shared_ptr<CallVideoStream>> m_streams;
    bool m_invitePanelOpen = false;
    int m_revision = 0;
};

} // namespace calls
