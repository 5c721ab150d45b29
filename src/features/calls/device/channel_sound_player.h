#pragma once

#include "core/channels/host_messenger.h"

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace calls {

// Plays sounds through the host's "zemaro/call_sounds" channel; holds no state of its own.
class ChannelSoundPlayer
{
public:
    explicit ChannelSoundPlayer(std::shared_ptr<core::HostMessenger> messenger);
    virtual ~ChannelSoundPlayer() = default;

    // Fails as the channel call fails; callers that must not fail swallow it.
    virtual QCoro::Task<void> play(QString asset, bool loop = false);
    virtual QCoro::Task<void> stopLoop();

private:
    std::shared_ptr<core::HostMessenger> m_messenger;
};

} // namespace calls
