/*
 * Turns play and stop requests into calls on the host's sound channel, building a HostChannel from
 * the shared messenger for each one and letting its failure reach the caller.
 */
#include "features/calls/device/channel_sound_player.h"

#include "core/channels/host_channel.h"

#include <QVariantMap>

namespace calls {

namespace {

const QString kChannel = QStringLiteral("zemaro/call_sounds");

}

ChannelSoundPlayer::ChannelSoundPlayer(std::shared_ptr<core::HostMessenger> messenger)
    : m_messenger(std::move(messenger))
{ }

QCoro::Task<void> ChannelSoundPlayer::play(QString asset, bool loop)
{
    // The key names are part of the contract with the host.
    const QVariantMap argument {{QStringLiteral("asset"), asset}, {QStringLiteral("loop"), loop}};
    co_await core::HostChannel(m_messenger, kChannel).invoke(QStringLiteral("play"), argument);
}

QCoro::Task<void> ChannelSoundPlayer::stopLoop()
{
    co_await core::HostChannel(m_messenger, kChannel).invoke(QStringLiteral("stopLoop"));
}

} // namespace calls
