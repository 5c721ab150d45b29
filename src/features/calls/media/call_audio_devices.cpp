#include "features/calls/media/call_audio_devices.h"

namespace calls {

QCoro::Task<void> CallAudioDevices::apply() const
{
    // On this platform the chosen devices are given to each media's own elements when it opens,
    // and no Bluetooth permission exists; nothing global to route.
    co_return;
}

} // namespace calls
