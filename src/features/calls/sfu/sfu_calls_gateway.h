#pragma once

// The media-unit operations: announcing this device's support, a group run's media session
// (prepare, sender keys, ready) and moving a connected one-to-one call onto the unit. The
// capability check and the move answer "no" rather than fail, so a call that cannot move stays
// on its relay media; the session operations fail like the group gateway (group_calls_gateway.h).

#include "features/accounts/domain/device_secret.h"
#include "features/calls/group/encrypted_group_payload.h"
#include "features/calls/sfu/group_call_port.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace api {
class SfuCallsApi;
}

namespace calls {

struct SfuAvailability
{
    bool available = false;

    bool operator==(const SfuAvailability &) const = default;
};

// A sender key another member sealed for this device.
struct SfuIncomingKey
{
    std::string messageId;
    std::string senderId;
    std::string ciphertext;

    bool operator==(const SfuIncomingKey &) const = default;
};

// This device's sender key of one epoch, sealed for one member.
struct SfuOutgoingKey
{
    std::string messageId;
    std::string peerId;
    EncryptedGroupPayload payload;

    bool operator==(const SfuOutgoingKey &) const = default;
};

// Where the media unit is, the token that opens the room, and the keys waiting for this device.
struct SfuTicket
{
    std::string url; // checked: "wss", or "ws" on the loopback host only
    std::string token;
    std::string room;
    std::int64_t epoch = 0;
    std::vector<SfuIncomingKey> keys;
    bool ready = false;

    bool operator==(const SfuTicket &) const = default;
};

class SfuCallsGateway
{
public:
    virtual ~SfuCallsGateway() = default;
    // Whether the unit can serve this device (and the given peers); unavailable on any failure.
    virtual QCoro::Task<SfuAvailability> capabilities(
        std::vector<std::string> peerIds, bool supported = true)
        = 0;
    // Fails with "Сеанс SFU уже подготовлен другим запросом." when another request prepared it.
    virtual QCoro::Task<SfuTicket> prepare(std::string groupId, std::string mediaNonce) = 0;
    // None when the server reports a conflict (another epoch, another request under way).
    virtual QCoro::Task<std::optional<SfuTicket>> keys(
        std::string groupId, std::int64_t epoch, std::vector<SfuOutgoingKey> keys)
        = 0;
    virtual QCoro::Task<std::optional<SfuTicket>> ready(std::string groupId, std::int64_t epoch)
        = 0;
    // The room the call became, or nothing (also on any failure).
    virtual QCoro::Task<std::optional<GroupRoomInfo>> personal(std::string callId, bool video) = 0;
};

class SfuCallsApi final : public SfuCallsGateway
{
public:
    SfuCallsApi(std::shared_ptr<api::SfuCallsApi> api, accounts::DeviceSecret secret);

    QCoro::Task<SfuAvailability> capabilities(
        std::vector<std::string> peerIds, bool supported = true) override;
    QCoro::Task<SfuTicket> prepare(std::string groupId, std::string mediaNonce) override;
    QCoro::Task<std::optional<SfuTicket>> keys(
        std::string groupId, std::int64_t epoch, std::vector<SfuOutgoingKey> keys) override;
    QCoro::Task<std::optional<SfuTicket>> ready(std::string groupId, std::int64_t epoch) override;
    QCoro::Task<std::optional<GroupRoomInfo>> personal(std::string callId, bool video) override;

private:
    const std::shared_ptr<api::SfuCallsApi> m_api;
    const accounts::DeviceSecret m_secret;
};

} // namespace calls
