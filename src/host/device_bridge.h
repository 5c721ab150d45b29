#pragma once

// The host's end of the named channels: serves App the device services and tells App when the
// desktop locks. Lives as long as the window.

#include "core/channels/host_messenger.h"

#include <QObject>
#include <functional>
#include <memory>

class QMimeData;

namespace host {

class Autostart;
class CallActivities;
class CallSounds;

class DeviceBridge : public QObject
{
    Q_OBJECT

public:
    struct Services
    {
        QString profileDirectory;
        std::function<const QMimeData *()> clipboard;
        std::unique_ptr<CallSounds> sounds;
        std::unique_ptr<CallActivities> activities;
        std::unique_ptr<Autostart> autostart;
    };

    DeviceBridge(core::HostMessenger &messenger, Services services, QObject *parent = nullptr);
    ~DeviceBridge() override;

    // Sends "lock" on "zemaro/session"; the answer is not awaited.
    void sendLock();

    static const QStringList &servedChannels();

private:
    core::HostMessenger &m_messenger;
    Services m_services;
};

} // namespace host
