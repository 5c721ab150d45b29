#pragma once

// The state holders defined beside the call controller. App overrides the ones that reach other
// areas (the chat engine's identity, the contacts' names, the media engine).

#include "core/events/event_connection.h"
#include "core/state/provider.h"
#include "features/calls/controller/call_clock.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/keys/call_key_preparation.h"
#include "features/calls/media/call_audio_devices.h"

#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core::state {
class Container;
}

namespace calls {

class CallController;
class CallCrypto;

// The controller and its session (CallController::sessionChanged tells of changes).
extern const core::state::Provider<CallController> callControllerProvider;

extern const core::state::Provider<CallClock> callClockProvider;
extern const core::state::Provider<CallCrypto> callCryptoProvider;

// Peer id -> this account's identity record for the chat with that peer. Fails with
// CallFailure "Сначала завершите регистрацию." until App installs the chat engine's.
using CallIdentitySource = std::function<QCoro::Task<CallIdentity>(std::string peerId)>;
extern const core::state::Provider<CallIdentitySource> callIdentityProvider;

// Peer id -> the name shown: the contact's display name, else its nickname, else "Собеседник".
using CallPeerNameSource = std::function<QCoro::Task<std::string>(std::string peerId)>;
extern const core::state::Provider<CallPeerNameSource> callPeerNameProvider;

// Removes the incoming-call notification (of one call, or any); nothing on this platform.
using DismissIncomingCall = std::function<QCoro::Task<void>(std::optional<std::string> callId)>;
extern const core::state::Provider<DismissIncomingCall> dismissIncomingCallProvider;

// Opens an event connection for the controller while the PIN lock is closed and gives its stop.
using LockedCallEvents = std::function<std::function<void()>(core::EventCallback callback)>;
extern const core::state::Provider<LockedCallEvents> lockedCallEventsProvider;

extern const core::state::Provider<std::chrono::milliseconds> notificationAnswerRetryDelayProvider;

// The microphone, speaker and camera the settings name now (none named: the defaults).
struct ChosenCallDevices
{
    CallAudioDevices audio;
    std::string camera;
};
ChosenCallDevices chosenCallDevices(core::state::Container &container);

// Opens a call's media on webrtcbin with the devices the settings name at that moment (tests
// override it with scripted media; MediaSources picks test sources for program tests).
extern const core::state::Provider<CallMediaFactory> callMediaFactoryProvider;

} // namespace calls
