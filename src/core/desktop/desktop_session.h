#pragma once

#include "core/channels/host_channel.h"

#include <QObject>

namespace core {

// The host's session-lock requests (sleep, screens off, session switched away, screen locked)
// as a signal the PIN gate listens to. Listeners run inside the emitting call.
class DesktopSession : public QObject
{
    Q_OBJECT
public:
    static DesktopSession &instance();

    // Answers every host call on "zemaro/session": "lock" emits lockRequested once; any other
    // method does nothing. The reply is always empty.
    void initialize(std::shared_ptr<HostMessenger> messenger = {});

signals:
    void lockRequested();
};

} // namespace core
