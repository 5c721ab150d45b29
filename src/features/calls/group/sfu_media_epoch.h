#pragma once

// One media epoch of a group call: the exact set of joined devices the server numbered, the
// binding text every device computes from it, and the per-sender keys sealed to that binding so
// that a key made for one device set (or epoch, or call) cannot be used for another.

#include "core/crypto/secret_bytes.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/group/encrypted_group_payload.h"
#include "features/calls/group/group_call_roster.h"
#include "features/calls/group/group_room_info.h"

#include <cstdint>
#include <string>
#include <vector>

namespace calls {

class SfuMediaEpoch
{
public:
    static constexpr std::size_t kKeySize = 32;

    // Fails with "Неверный состав устройств звонка." and the reason (SfuDeviceFailureReason).
    SfuMediaEpoch(
        GroupCallRoster roster, std::int64_t epoch, const std::vector<GroupMemberInfo> &members);

    const GroupCallRoster &roster() const { return m_roster; }
    std::int64_t epoch() const { return m_epoch; }
    // The joined members, sorted by account id; each has a device id and a media nonce.
    const std::vector<GroupMemberInfo> &devices() const { return m_devices; }
    bool hasDevice(const std::string &accountId) const;

    // Compact JSON; every device compares it as text.
    std::string binding() const;

    // "Неверный получатель ключа звонка." unless the key has 32 bytes and sender and recipient
    // are two devices of this epoch.
    EncryptedGroupPayload seal(const CallCrypto &crypto, ByteSpan ownIdentity, ByteSpan key,
        const std::string &messageId, const std::string &recipientId, ByteSpan recipientPublic,
        const std::string &senderId) const;
    // "Неверный отправитель ключа звонка." for a sender outside the epoch (or this device),
    // "Ключ звонка не соответствует составу устройств." for a key bound to anything else.
    core::SecretBytes open(const CallCrypto &crypto, const std::string &box, ByteSpan ownIdentity,
        const std::string &messageId, const std::string &recipientId, ByteSpan senderPublic,
        const std::string &senderId) const;

private:
    GroupCallRoster m_roster;
    std::int64_t m_epoch = 0;
    std::vector<GroupMemberInfo> m_devices;
};

} // namespace calls
