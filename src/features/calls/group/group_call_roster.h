#pragma once

// The signed roster of a group call: who is in it at which revision, and the sealed boxes that
// prove each revision (the host's invitations at revision 0, a member's addition for each later
// one). Every device holds the roster it verified itself; the server only relays the boxes.

#include "features/calls/crypto/call_crypto.h"
#include "features/calls/group/encrypted_group_payload.h"
#include "features/calls/group/group_calls_gateway.h"

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace calls {

class GroupCallRoster
{
public:
    static constexpr std::int64_t kMaxRevision = 29;
    static constexpr std::size_t kMaxInvited = 4; // at revision 0
    static constexpr std::size_t kMaxParticipants = 32;

    // Fails with "Некорректный состав группового звонка." unless the roster is within its limits,
    // the group id is a valid id in either case and every participant one in lower case.
    GroupCallRoster(std::string groupId, std::string hostId, std::vector<std::string> participants,
        bool video, std::int64_t revision = 0);

    const std::string &groupId() const { return m_groupId; }
    const std::string &hostId() const { return m_hostId; }
    // Sorted ascending by code units.
    const std::vector<std::string> &participants() const { return m_participants; }
    bool video() const { return m_video; }
    std::int64_t revision() const { return m_revision; }
    // The account id in either letter case.
    bool contains(const std::string &accountId) const;
    bool sameAs(const GroupCallRoster &other) const;

    // The roster with the newcomer, one revision higher; "Этот участник уже был приглашён." when
    // already in it.
    GroupCallRoster adding(const std::string &newcomerId) const;

    // The invitation's description; only a roster at revision 0 has one.
    std::string plaintext() const;
    EncryptedGroupPayload sealInvitation(const CallCrypto &crypto, ByteSpan hostIdentity,
        const std::string &participantId, ByteSpan participantPublic) const;
    static GroupCallRoster openInvitation(const CallCrypto &crypto, const std::string &ownId,
        const std::string &box, const std::string &groupId, const std::string &hostId,
        ByteSpan ownIdentity, ByteSpan hostPublic);

    // On the next roster: the description of its addition to `base`.
    std::string additionPlaintext(const GroupCallRoster &base, const std::string &inviterId,
        const std::string &peerId, const std::string &updateId) const;
    EncryptedGroupPayload sealAddition(const CallCrypto &crypto, ByteSpan ownIdentity,
        const std::string &inviterId, const std::string &peerId, const GroupCallRoster &base,
        const std::string &recipientId, ByteSpan recipientPublic,
        const std::string &updateId) const;
    // Without an expected previous roster only the newcomer opens its addition (fresh boxes of
    // 300 s); a member opens one against the roster it holds (up to 6 hours old).
    static GroupCallRoster openAddition(const CallCrypto &crypto, const std::string &ownId,
        const std::string &box, const std::string &groupId, ByteSpan ownIdentity,
        const std::string &inviterId, const std::string &peerId, ByteSpan inviterPublic,
        std::int64_t revision, const std::string &updateId,
        const std::optional<GroupCallRoster> &expectedPrevious);
    // On the next roster; fails with "Изменение состава группового звонка не подтверждено.".
    void checkAddition(
        const GroupCallRoster &base, const std::string &inviterId, const std::string &peerId) const;

private:
    std::string m_groupId;
    std::string m_hostId;
    std::vector<std::string> m_participants;
    bool m_video = false;
    std::int64_t m_revision = 0;
};

// An own roster addition the server has not confirmed yet; re-sent unchanged until it has.
struct PendingAddition
{
    std::string updateId;
    GroupCallRoster base;
    GroupCallRoster next;
    std::string peerId;
    GroupEnvelopes envelopes;
    QDateTime nextSend;
};

} // namespace calls
