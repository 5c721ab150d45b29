#pragma once

#include "features/contact_requests/presentation/request_screen_links.h"
#include "root_view_model.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace core::state {
class Container;
}

namespace app {

// Feeds the root view from the state holders (the account state, the settings) and makes the
// view-models of the pages it shows. Keeps the application-wide observers alive as long as the
// root view exists.
class RootController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the start-up")
    Q_PROPERTY(RootViewModel *rootModel READ rootModel CONSTANT)

public:
    explicit RootController(core::state::Container &container, QObject *parent = nullptr);
    ~RootController() override;

    RootViewModel *rootModel() { return &m_rootModel; }

    // View-models of the pages, owned by `owner` (the page item), so they go with it.
    Q_INVOKABLE QObject *registrationModel(QObject *owner);
    Q_INVOKABLE QObject *logoutRecoveryModel(QObject *owner);
    Q_INVOKABLE QObject *settingsModel(QObject *owner);
    // The licence page over the registry's entries (read on the first opening).
    Q_INVOKABLE QObject *licencePageModel(QObject *owner);
    Q_INVOKABLE QObject *profileModel(QObject *owner);
    // The settings page's photo cache entries.
    Q_INVOKABLE QObject *photoCacheTileModel(QObject *owner);
    // The call permission reminder (home or settings), its dialog and the start-up prompt.
    Q_INVOKABLE QObject *callPermissionsNoticeModel(QObject *owner, bool inSettings);
    Q_INVOKABLE QObject *callPermissionsDialogModel(QObject *owner);
    Q_INVOKABLE QObject *callPermissionsPromptModel(QObject *owner);
    // The call overlay's screen and the lock-screen guard, for the life of the root view.
    Q_INVOKABLE QObject *callScreenModel(QObject *owner);
    Q_INVOKABLE QObject *callLockScreenGuardModel(QObject *owner);
    // The group call layer, the invite panel over a one-to-one call that may grow, and the
    // picker that starts a group call.
    Q_INVOKABLE QObject *groupCallOverlayModel(QObject *owner);
    Q_INVOKABLE QObject *groupCallInviteModel(QObject *owner);
    Q_INVOKABLE QObject *groupCallPickerModel(QObject *owner);
    // The settings' microphone and camera tests.
    Q_INVOKABLE QObject *callAudioModel(QObject *owner);
    Q_INVOKABLE QObject *callVideoModel(QObject *owner);
    // The history gate over the signed-in home.
    Q_INVOKABLE QObject *historyGateModel(QObject *owner);
    // The active account's PIN gate, wired to the real PIN lock for as long as `owner` lives.
    Q_INVOKABLE QObject *pinGateModel(QObject *owner);
    // The lock screen's log-out: local-only, with its confirmation.
    Q_INVOKABLE QObject *pinGateLogoutModel(QObject *owner);
    // The PIN entries of the settings and the panic PIN page, for the active account.
    Q_INVOKABLE QObject *pinSettingsModel(QObject *owner);
    // The alert recipients' page of the active account and its session.
    Q_INVOKABLE QObject *emergencySettingsModel(QObject *owner);
    // The home, user search, the requests screen (requestId empty: none) and the send dialog
    // (peer {id, nickname, displayName, avatarId}).
    Q_INVOKABLE QObject *contactsModel(QObject *owner);
    Q_INVOKABLE QObject *userSearchModel(QObject *owner);
    Q_INVOKABLE QObject *requestsModel(QObject *owner, const QString &requestId);
    Q_INVOKABLE QObject *sendRequestModel(QObject *owner, const QVariantMap &peer);
    Q_INVOKABLE bool requestsAvailable() const;
    // The requests screen came on top (returning: from a page that covered it) or left the top:
    // while it is there the inbox raises no notification for new requests.
    Q_INVOKABLE void setRequestsOnTop(bool onTop, bool returning);
    // The service chat, embedded in the home's pane or as a page.
    Q_INVOKABLE QObject *serviceChatModel(QObject *owner);
    // The chat with a peer {id, title, nickname, displayName, avatarId}, embedded in the home's
    // pane or as a page.
    Q_INVOKABLE QObject *chatScreenModel(QObject *owner, const QVariantMap &peer);
    // The account's background chat work and notification taps, for as long as `owner` (the
    // item around the home) lives.
    Q_INVOKABLE QObject *chatInboxScope(QObject *owner);
    // The account's devices, the existing device's link screen, and the first link screen of a
    // device without an account.
    Q_INVOKABLE QObject *devicesModel(QObject *owner);
    Q_INVOKABLE QObject *existingDeviceLinkModel(QObject *owner);
    Q_INVOKABLE QObject *newDeviceLinkModel(QObject *owner);
    // The new device's session for the name and code its first screen last asked for.
    Q_INVOKABLE QObject *newDeviceSessionModel(QObject *owner);

private:
    struct Watches;
    void refresh();
    contact_requests::RequestScreenLinks requestLinks() const;

    core::state::Container &m_container;
    RootViewModel m_rootModel;
    std::unique_ptr<Watches> m_watches;
    // The history gate that opened the devices page and looks again once it closes.
    QPointer<QObject> m_gateAwaitingDevices;
    // What the new device's first screen asked the session page to open with.
    QString m_linkName;
    QString m_linkScanned;
};

} // namespace app
