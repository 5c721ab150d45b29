#include "features/calls/device/call_sounds.h"

#include "core/channels/host_channel.h"
#include "core/desktop/desktop_tray.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/calls/device/channel_sound_player.h"

#include <QLoggingCategory>

namespace calls {

namespace {

Q_LOGGING_CATEGORY(lcCallSounds, "app.calls.sounds")

// Requests go out in call order (a task runs up to its first wait at once), so a stop sent
// before a play is never overtaken by it.
QCoro::Task<> quietly(QCoro::Task<void> request)
{
    try {
        co_await std::move(request);
    } catch (const std::exception &e) {
        qCDebug(lcCallSounds) << "sound request failed:" << e.what();
    }
}

} // namespace

CallSounds::CallSounds(std::shared_ptr<ChannelSoundPlayer> player, std::function<void()> showWindow)
    : m_player(std::move(player))
    , m_showWindow(std::move(showWindow))
{ }

void CallSounds::loop(CallTone tone)
{
    stopLoop();
    m_looping = tone;
    if (tone == CallTone::incoming && m_showWindow)
        m_showWindow();
    core::detach(quietly(m_player->play(assetPath(tone), true)));
}

void CallSounds::play(CallTone tone)
{
    core::detach(quietly(m_player->play(assetPath(tone), false)));
}

void CallSounds::stopLoop()
{
    if (!m_looping)
        return;
    m_looping.reset();
    core::detach(quietly(m_player->stopLoop()));
}

const core::state::Provider<CallSounds> callSoundsProvider {"callSounds",
    [](core::state::Ref &ref) -> std::shared_ptr<CallSounds> {
        auto sounds = std::make_shared<CallSounds>(
            std::make_shared<ChannelSoundPlayer>(ref.read(core::hostMessengerProvider)),
            [] { core::detach(core::DesktopTray::instance().show()); });
        ref.onDispose([sounds] { sounds->stopLoop(); });
        return sounds;
    },
    /*keepAlive=*/true}; // one per process: a tone must not stop because no screen watches

} // namespace calls
