#pragma once

// The observable state of the current one-to-one call, and the end reasons with their texts.

#include <QDateTime>
#include <optional>
#include <string>

namespace calls {

enum class CallPhase { preparing, ringing, incoming, connecting, active, ended };

// Immutable: every change publishes a new value, and every published value counts as a change.
struct CallSession
{
    std::string callId {};
    std::string peerId {};
    std::string peerName {};
    bool outgoing = false;
    CallPhase phase = CallPhase::preparing;
    bool verified = false;
    bool muted = false;
    bool speaker = false;
    bool peerMuted = false;
    bool videoRequested = false;
    bool ownVideo = false;
    bool peerVideo = false;
    std::optional<QDateTime> activeSince {};
    std::optional<std::string> endReason {};
    std::optional<std::string> message {};

    // What a copy changes; what is not given keeps its value. clearMessage wins over message.
    struct Changes
    {
        std::optional<CallPhase> phase {};
        std::optional<std::string> peerName {};
        std::optional<bool> verified {};
        std::optional<bool> muted {};
        std::optional<bool> speaker {};
        std::optional<bool> peerMuted {};
        std::optional<bool> videoRequested {};
        std::optional<bool> ownVideo {};
        std::optional<bool> peerVideo {};
        std::optional<QDateTime> activeSince {};
        std::optional<std::string> endReason {};
        std::optional<std::string> message {};
        bool clearMessage = false;
    };
    CallSession copyWith(const Changes &changes) const;
};

// The ended screen's text for an end reason; unknown reasons read as an ordinary end.
std::string callEndText(const std::string &reason);
// The reason the server is told when the end is notified.
std::string callEndServerReason(const std::string &reason);

} // namespace calls
