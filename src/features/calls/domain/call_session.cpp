/*
 * Makes changed copies of a call's state and turns an end reason into two words, one text for the
 * screen and one for the server. Both translations look the reason up in the same table, so its
 * two texts stand in one row. Neither fails on an unknown reason; the server is then told
 * "failed".
 */
#include "call_session.h"

#include <array>
#include <string_view>

namespace calls {
namespace {

struct EndReason
{
    std::string_view reason;
    std::string_view text;
    std::string_view sent;
};

// Several reasons share one server word: noAnswer and cancelled both go out as "cancelled", while
// answeredElsewhere, unavailable and failed all go out as "failed".
constexpr std::array kEndReasons {
    EndReason {"declined", "Собеседник отклонил звонок", "declined"},
    EndReason {"busy", "Собеседник занят", "busy"},
    EndReason {"noAnswer", "Нет ответа", "cancelled"},
    EndReason {"cancelled", "Звонок отменён", "cancelled"},
    EndReason {"answeredElsewhere", "Принят на другом устройстве", "failed"},
    EndReason {"unavailable", "Звонок недоступен", "failed"},
    EndReason {"failed", "Соединение потеряно", "failed"},
    EndReason {"hangup", "Звонок завершён", "hangup"},
};

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// reason has no row.
const EndReason *findReason(const std::string &reason)
{
    for (const auto &entry : kEndReasons)
        if (entry.reason == reason)
            return &entry;
    return nullptr;
}

} // namespace

CallSession CallSession::copyWith(const Changes &changes) const
{
    CallSession next = *this;
    next.phase = changes.phase.value_or(phase);
    if (changes.peerName)
        next.peerName = *changes.peerName;
    next.verified = changes.verified.value_or(verified);
    next.muted = changes.muted.value_or(muted);
    next.speaker = changes.speaker.value_or(speaker);
    next.peerMuted = changes.peerMuted.value_or(peerMuted);
    next.videoRequested = changes.videoRequested.value_or(videoRequested);
    next.ownVideo = changes.ownVideo.value_or(ownVideo);
    next.peerVideo = changes.peerVideo.value_or(peerVideo);
    // An empty optional means "unchanged", so a copy can set activeSince or endReason but cannot
    // clear them; only message has a flag for that.
    if (changes.activeSince)
        next.activeSince = changes.activeSince;
    if (changes.endReason)
        next.endReason = changes.endReason;
    if (changes.clearMessage)
        next.message.reset();
    else if (changes.message)
        next.message = changes.message;
    return next;
}

std::string callEndText(const std::string &reason)
{
    const auto *entry = findReason(reason);
    return std::string(entry ? entry->text : std::string_view("Звонок завершён"));
}

std::string callEndServerReason(const std::string &reason)
{
    const auto *entry = findReason(reason);
    return std::string(entry ? entry->sent : std::string_view("failed"));
}

} // namespace calls
