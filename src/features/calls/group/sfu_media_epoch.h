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

    // The largest sender-key box this program seals; nothing longer is opened. Its binding names
    // every device of the largest call by three ids of 36 characters; each of an entry's six
    // quotes is escaped twice on its way into the box (payload, then the box's object), four
    // characters each, and brackets and commas add five. The payload's other members, the box's
    // nonce and tag, and the offer's key, time and signature stay within 1 KiB at each step; the
    // box travels in Base64 inside an offer that is Base64 again.
    static constexpr std::size_t kMaxKeyBox = [] {
        const auto base64 = [](std::size_t bytes) { return (bytes + 2) / 3 * 4; };
        constexpr std::size_t entry = 3 * 36 + 6 * 4 + 5;
        constexpr std::size_t allowance = 1024;
        return base64(allowance + base64(allowance + GroupCallRoster::kMaxParticipants * entry));
    }();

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
