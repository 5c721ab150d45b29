// All session states with one peer device: the current one and up to 40 archived ones, stored as
// libsignal's RecordStructure. The states themselves are internal to the library.
#pragma once

#include <cstdint>
#include <memory>
#include <sigproto/bytes.h>
#include <sigproto/ids.h>
#include <vector>

namespace sigproto {

namespace detail {
struct SessionStructure;
struct SessionRecordAccess;
} // namespace detail

inline constexpr std::size_t kArchivedStatesMaxLength = 40;

class SessionRecord
{
public:
    // A record with no session yet.
    SessionRecord();
    ~SessionRecord();
    SessionRecord(const SessionRecord &other);
    SessionRecord &operator=(const SessionRecord &other);
    SessionRecord(SessionRecord &&) noexcept;
    SessionRecord &operator=(SessionRecord &&) noexcept;

    // Throws InvalidSessionStructure when the bytes are not a RecordStructure.
    static SessionRecord deserialize(ByteView serialized);
    SecretBytes serialize() const;

    bool has_current_state() const;
    // A current state that can send: it has a sender chain, is a version-4 session and, if its
    // first message is still unanswered, was started less than 30 days before now.
    bool has_usable_current_state(Timestamp now) const;
    // Moves the current state to the front of the archive (dropping the oldest past 40).
    void archive_current_state();
    std::size_t previous_state_count() const { return m_previous.size(); }

    // Both throw SessionNotFound when there is no current state.
    std::uint32_t local_registration_id() const;
    std::uint32_t remote_registration_id() const;

private:
    friend struct detail::SessionRecordAccess;
    std::unique_ptr<detail::SessionStructure> m_current;
    std::vector<WipedBytes> m_previous; // serialized states (keys included), newest first
};

} // namespace sigproto
