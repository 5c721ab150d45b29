#pragma once

// The one-to-one call controller as App assembles it: its reach into the chat engine (the call
// identity) and the contacts (the peer's name), its steps in the log-out clean-up and the chat
// inbox, the chat screen's call buttons, and the application state it rings by.

#include <QString>
#include <QVariantMap>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

class QObject;

namespace core::state {
class Container;
}

namespace app {

// Call before the call holders are first read.
void installCallController(core::state::Container &container);
// The controller as the process runs it: built now, so that a call rings while the PIN lock is
// closed (the home and its inbox scope are not built then), and told of every application
// state change as the foreground flag.
void startCallController(core::state::Container &container, QObject *owner);
// The inbox's hooks into the controller: every "call." event and "ready", and a push that
// announces a call.
void handleCallEvent(core::state::Container *container, const nlohmann::json &event);
void handleCallPush(core::state::Container *container, const QVariantMap &data);
// The chat screen's call buttons.
void startCall(core::state::Container *container, std::string peerId, QString peerName, bool video);
// The "call" notification tap.
void checkIncomingCall(core::state::Container *container);

} // namespace app
