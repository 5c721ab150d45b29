#pragma once

#include "core/channels/host_messenger.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <memory>

namespace core {

// Two connected ends in one process: what one end sends reaches the other end's handler. Every
// value is copied on the way in and on the way back, and every delivery waits for the next turn
// of the main loop, as it would across a real transport. Lives on the main thread; a reply may be
// given from any thread.
class LocalMessengerPair
{
public:
    LocalMessengerPair();
    ~LocalMessengerPair();
    LocalMessengerPair(const LocalMessengerPair &) = delete;
    LocalMessengerPair &operator=(const LocalMessengerPair &) = delete;

    HostMessenger &host();
    HostMessenger &app();

private:
    class End;
    std::unique_ptr<QObject> m_context; // deliveries are dropped once the pair is gone
    std::unique_ptr<End> m_host;
    std::unique_ptr<End> m_app;
};

} // namespace core
