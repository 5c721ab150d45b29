#pragma once

// The one-to-one call screen over the whole window: what the overlay, the details, the controls,
// the video panel and the settings panel draw, and the controller's actions behind them. The
// screen's own flags (settings open, inviting, own preview shown) start anew each time it shows.

#include "features/calls/screens/call_screen_port.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>

namespace calls {

class CallScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(QString initial READ initial NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QStringList statusDetails READ statusDetails NOTIFY changed)
    Q_PROPERTY(bool verified READ verified NOTIFY changed)
    Q_PROPERTY(bool muted READ muted NOTIFY changed)
    Q_PROPERTY(bool speaker READ speaker NOTIFY changed)
    Q_PROPERTY(bool ownVideo READ ownVideo NOTIFY changed)
    Q_PROPERTY(bool peerVideo READ peerVideo NOTIFY changed)
    Q_PROPERTY(bool videoLayout READ videoLayout NOTIFY changed)
    Q_PROPERTY(bool canInvite READ canInvite NOTIFY changed)
    // The video panel: the media's streams (borrowed from the media, null when absent).
    Q_PROPERTY(bool hasMedia READ hasMedia NOTIFY videoChanged)
    Q_PROPERTY(QObject *remoteStream READ remoteStream NOTIFY videoChanged)
    Q_PROPERTY(QObject *localStream READ localStream NOTIFY videoChanged)
    Q_PROPERTY(bool mirror READ mirror NOTIFY videoChanged)
    Q_PROPERTY(QString videoText READ videoText NOTIFY videoChanged)
    // The screen's own flags.
    Q_PROPERTY(bool settingsOpen READ settingsOpen WRITE setSettingsOpen NOTIFY flagsChanged)
    Q_PROPERTY(bool adding READ adding WRITE setAdding NOTIFY flagsChanged)
    Q_PROPERTY(bool ownPreviewVisible READ ownPreviewVisible WRITE setOwnPreviewVisible NOTIFY
            flagsChanged)
    Q_PROPERTY(bool autoHide READ autoHide NOTIFY flagsChanged)
    // The settings panel.
    Q_PROPERTY(bool desktop READ desktop CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY panelChanged)
    Q_PROPERTY(bool applyingDevice READ applyingDevice NOTIFY panelChanged)
    Q_PROPERTY(QString settingsError READ settingsError NOTIFY panelChanged)
    Q_PROPERTY(QVariantList inputDevices READ inputDevices NOTIFY panelChanged)
    Q_PROPERTY(QVariantList outputDevices READ outputDevices NOTIFY panelChanged)
    Q_PROPERTY(QVariantList cameraDevices READ cameraDevices NOTIFY panelChanged)
    // The platform asks for accessible navigation: the controls never hide. Follows the
    // platform's switch while the screen lives.
    Q_PROPERTY(bool accessible READ accessible NOTIFY accessibleChanged)

public:
    using Now = std::function<QDateTime()>;
    CallScreenModel(std::shared_ptr<CallScreenPort> port, Now now = {}, QObject *parent = nullptr);
    ~CallScreenModel() override;

    // A call exists and no group call's screen stands in for it.
    bool shown() const { return m_session.has_value() && !m_groupCallShown; }
    QString phase() const;
    QString peerName() const;
    QString initial() const;
    QString statusText() const;
    QStringList statusDetails() const;
    bool verified() const { return m_session && m_session->verified; }
    bool muted() const { return m_session && m_session->muted; }
    bool speaker() const { return m_session && m_session->speaker; }
    bool ownVideo() const { return m_session && m_session->ownVideo; }
    bool peerVideo() const { return m_session && m_session->peerVideo; }
    bool videoLayout() const;
    bool canInvite() const { return m_port->canInvite(); }
    bool hasMedia() const { return bool(m_media); }
    QObject *remoteStream() const;
    QObject *localStream() const;
    bool mirror() const { return m_media && m_media->mirror(); }
    QString videoText() const;
    bool settingsOpen() const { return m_settingsOpen; }
    void setSettingsOpen(bool open);
    bool adding() const { return m_adding; }
    void setAdding(bool adding);
    bool ownPreviewVisible() const { return m_ownPreviewVisible; }
    void setOwnPreviewVisible(bool visible);
    bool autoHide() const;
    // Device lists and a device's own preview shape belong to the desktop; Linux is one.
    static bool desktop() { return true; }
    bool loading() const { return m_loading; }
    bool applyingDevice() const { return m_applying; }
    QString settingsError() const { return m_settingsError; }
    QVariantList inputDevices() const { return deviceRows(CallDeviceSlot::input); }
    QVariantList outputDevices() const { return deviceRows(CallDeviceSlot::output); }
    QVariantList cameraDevices() const { return deviceRows(CallDeviceSlot::camera); }
    bool accessible() const { return m_accessible; }
    void setAccessibleForTest(bool on) { setAccessible(on); }
    void setTickIntervalForTest(int ms) { m_ticker.setInterval(ms); }

    Q_INVOKABLE void hangUp() { m_port->hangUp(); }
    Q_INVOKABLE void dismiss() { m_port->dismiss(); }
    Q_INVOKABLE void accept() { m_port->accept(); }
    Q_INVOKABLE void decline() { m_port->decline(); }
    Q_INVOKABLE void toggleMute() { m_port->toggleMute(); }
    Q_INVOKABLE void toggleVideo() { m_port->toggleVideo(); }
    Q_INVOKABLE void toggleSpeaker() { m_port->toggleSpeaker(); }
    Q_INVOKABLE void switchCamera() { m_port->switchCamera(); }
    // kind: "audioinput", "audiooutput" or "videoinput"; id empty: the system's default.
    Q_INVOKABLE void chooseDevice(const QString &kind, const QString &deviceId);

signals:
    void changed();
    void statusChanged();
    void videoChanged();
    void flagsChanged();
    void panelChanged();
    void accessibleChanged();

private:
    class AccessibilityWatch;

    void refresh();
    void setAccessible(bool on);
    void followMedia();
    void setRemote(std::shared_ptr<CallVideoStream> stream);
    void tick();
    void listDevices();
    QCoro::Task<void> doListDevices(std::uint64_t panel);
    QCoro::Task<void> doChooseDevice(
        CallDeviceSlot slot, std::string deviceId, std::uint64_t panel);
    QVariantList deviceRows(CallDeviceSlot slot) const;

    std::shared_ptr<CallScreenPort> m_port;
    Now m_now;
    std::optional<CallSession> m_session;
    bool m_groupCallShown = false;
    std::shared_ptr<CallMedia> m_media;
    std::shared_ptr<CallVideoStream> m_remote;
    std::shared_ptr<CallVideoStream> m_local;
    QMetaObject::Connection m_remoteWatch;
    QTimer m_ticker;
    bool m_settingsOpen = false;
    bool m_adding = false;
    bool m_ownPreviewVisible = true;
    bool m_accessible = false;
    // The panel: each opening counts, so late results of a closed panel are dropped.
    std::uint64_t m_panel = 0;
    bool m_loading = false;
    bool m_applying = false;
    QString m_settingsError;
    std::vector<CallDeviceInfo> m_devices;
    std::shared_ptr<CallMediaEngine> m_deviceList;
    QMetaObject::Connection m_deviceWatch;
    std::unique_ptr<AccessibilityWatch> m_accessibilityWatch;
    // Tells awaiting coroutines that the model is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace calls
