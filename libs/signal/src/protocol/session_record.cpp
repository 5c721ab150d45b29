// SessionRecord: the current state plus the archive, and their RecordStructure codec.
#include "protocol/proto.h"
#include "protocol/session_record_access.h"

#include <sigproto/errors.h>
#include <sigproto/messages.h>
#include <sigproto/session.h>
#include <sigproto/session_record.h>

namespace sigproto {

// Holds one decoded current state and an archive of encoded ones, and moves states between the
// two. Reading a record decodes the current state but takes archived entries over as raw bytes.
// Archiving encodes the current state and puts it at the front, so the archive runs newest first.
// Promotion archives before it installs the new state.
SessionRecord::SessionRecord() = default;
SessionRecord::~SessionRecord() = default;
SessionRecord::SessionRecord(SessionRecord &&) noexcept = default;
SessionRecord &SessionRecord::operator=(SessionRecord &&) noexcept = default;

// The current state gets an object of its own, so changes to the copy do not reach the source.
SessionRecord::SessionRecord(const SessionRecord &other)
    : m_current(
        other.m_current ? std::make_unique<detail::SessionStructure>(*other.m_current) : nullptr)
    , m_previous(other.m_previous)
{ }

SessionRecord &SessionRecord::operator=(const SessionRecord &other)
{
    if (this != &other) {
        // The copy is complete before anything here changes, so an exception while copying leaves
        // this record as it was.
        SessionRecord copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SessionRecord SessionRecord::deserialize(ByteView serialized)
{
    SessionRecord record;
    try {
        detail::ProtoReader reader(serialized);
        detail::ProtoField f;
        while (reader.next(f)) {
            if (f.number == 1) {
                // A repeated sub-message merges into the one before, as protobuf decoding does.
                WipedBytes merged;
                if (record.m_current) {
                    // The state so far is encoded again and the new part appended, so one decode
                    // sees both. If the first part sets version 3 and the second only a root key,
                    // the result has both.
                    const auto previous = detail::encode_session(*record.m_current);
                    merged.assign(previous.view().begin(), previous.view().end());
                }
                const auto part = f.as_bytes();
                merged.insert(merged.end(), part.begin(), part.end());
                record.m_current
                    = std::make_unique<detail::SessionStructure>(detail::decode_session(merged));
            } else if (f.number == 2) {
                record.m_previous.emplace_back(f.as_bytes().begin(), f.as_bytes().end());
            }
        }
    } catch (const Error &) {
        throw Error(ErrorCode::InvalidSessionStructure, "failed to decode session record protobuf");
    }
    return record;
}

SecretBytes SessionRecord::serialize() const
{
    detail::ProtoWriter out;
    if (m_current) {
        const auto current = detail::encode_session(*m_current);
        out.bytes_field(1, current.view());
    }
    for (const auto &previous : m_previous)
        out.bytes_field(2, previous);
    // The result must take its copy before the writer's buffer, which holds keys, is wiped.
    SecretBytes result(out.bytes());
    detail::sodium_wipe(out.bytes());
    return result;
}

bool SessionRecord::has_current_state() const
{
    return m_current != nullptr;
}

bool SessionRecord::has_usable_current_state(Timestamp now) const
{
    if (!m_current || !m_current->sender_chain)
        return false;
    if (m_current->session_version != kCiphertextMessageCurrentVersion)
        return false;
    // Expiry applies only while a PreKey message is unanswered; without pending facts the age is
    // not looked at.
    const auto &pending = m_current->pending_pre_key;
    return !pending || !unacknowledged_session_expired(pending->timestamp, now);
}

void SessionRecord::archive_current_state()
{
    if (!m_current)
        return;
    // An archived state never sends again, so its unanswered PreKey facts go.
    m_current->pending_pre_key.reset();
    const auto bytes = detail::encode_session(*m_current);
    // The oldest entry sits at the back, so a full archive drops that one and keeps its size.
    if (m_previous.size() >= kArchivedStatesMaxLength)
        m_previous.pop_back();
    m_previous.insert(m_previous.begin(), WipedBytes(bytes.view().begin(), bytes.view().end()));
    m_current.reset();
}

std::uint32_t SessionRecord::local_registration_id() const
{
    if (!m_current)
        throw Error(ErrorCode::SessionNotFound, "no current session");
    return m_current->local_registration_id;
}

std::uint32_t SessionRecord::remote_registration_id() const
{
    if (!m_current)
        throw Error(ErrorCode::SessionNotFound, "no current session");
    return m_current->remote_registration_id;
}

namespace detail {

void SessionRecordAccess::set_current(SessionRecord &record, SessionStructure state)
{
    record.m_current = std::make_unique<SessionStructure>(std::move(state));
}

void SessionRecordAccess::promote_state(SessionRecord &record, SessionStructure state)
{
    // This must come first, as set_current replaces the current state and would lose it. Without a
    // current state it does nothing.
    record.archive_current_state();
    set_current(record, std::move(state));
}

void SessionRecordAccess::promote_old_session(
    SessionRecord &record, std::size_t index, SessionStructure updated)
{
    // `index` must be below the archive's size and is used before archiving shifts the entries.
    // Erasing first also frees a place, so a full archive loses no other state.
    record.m_previous.erase(record.m_previous.begin() + static_cast<std::ptrdiff_t>(index));
    promote_state(record, std::move(updated));
}

} // namespace detail

} // namespace sigproto
