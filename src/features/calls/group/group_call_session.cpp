/*
 * Derives a changed session by copying the current one whole and overwriting the fields whose
 * optional is set.
 */
#include "features/calls/group/group_call_session.h"

namespace calls {

GroupCallSession GroupCallSession::copyWith(const Changes &changes) const
{
    auto copy = *this;
    if (changes.roster)
        copy.roster = *changes.roster;
    if (changes.phase)
        copy.phase = *changes.phase;
    if (changes.members)
        copy.members = *changes.members;
    if (changes.names)
        copy.names = *changes.names;
    if (changes.connected)
        copy.connected = *changes.connected;
    if (changes.verified)
        copy.verified = *changes.verified;
    // What counts is whether the optional is set, not its value: a set `false` unmutes, while an
    // unset one keeps the current state. Likewise a set but empty `connected` clears that list.
    if (changes.muted)
        copy.muted = *changes.muted;
    if (changes.speaker)
        copy.speaker = *changes.speaker;
    if (changes.camera)
        copy.camera = *changes.camera;
    if (changes.message)
        copy.message = *changes.message;
    if (changes.failed)
        copy.failed = *changes.failed;
    if (changes.inviting)
        copy.inviting = *changes.inviting;
    return copy;
}

} // namespace calls
