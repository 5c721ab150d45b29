// The library's own view into SessionRecord: the current state and the archive.
#pragma once

#include "protocol/session_structure.h"

#include <optional>
#include <sigproto/session_record.h>

namespace sigproto::detail {

struct SessionRecordAccess
{
    static SessionStructure *current(SessionRecord &record) { return record.m_current.get(); }
    static const SessionStructure *current(const SessionRecord &record)
    {
        return record.m_current.get();
    }
    static std::vector<WipedBytes> &previous(SessionRecord &record) { return record.m_previous; }
    static void set_current(SessionRecord &record, SessionStructure state);
    // Archives the current state, then makes `state` current.
    static void promote_state(SessionRecord &record, SessionStructure state);
    // Takes previous state `index` out of the archive and promotes `updated` in its place.
    static void promote_old_session(
        SessionRecord &record, std::size_t index, SessionStructure updated);
};

} // namespace sigproto::detail
