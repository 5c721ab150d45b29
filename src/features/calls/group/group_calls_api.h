#pragma once

#include "features/accounts/domain/device_secret.h"
#include "features/calls/group/group_calls_gateway.h"

#include <memory>

namespace api {
class GroupCallsApi;
struct GroupCallState;
} // namespace api

namespace calls {

// The group call gateway over the generated client, with only the device secret on every
// request, so a call rings and goes on while the account is locked. It holds no mutable state.
class GroupCallsApi final : public GroupCallsGateway
{
public:
    GroupCallsApi(std::shared_ptr<api::GroupCallsApi> api, accounts::DeviceSecret secret);

    // Field by field; absent revisions and the epoch read 0, absent updates an empty list. Ids
    // not in this client's form refuse the whole state.
    static GroupRoomInfo parseRoom(const api::GroupCallState &state);

    QCoro::Task<GroupRoomInfo> create(std::string groupId, GroupEnvelopes invitations) override;
    QCoro::Task<std::optional<GroupRoomInfo>> incoming() override;
    QCoro::Task<GroupRoomInfo> state(std::string groupId) override;
    QCoro::Task<GroupRoomInfo> join(std::string groupId) override;
    QCoro::Task<void> decline(std::string groupId) override;
    QCoro::Task<void> leave(std::string groupId) override;
    QCoro::Task<GroupRoomInfo> invite(std::string groupId, std::string updateId,
        std::int64_t expectedRevision, std::string peerId, GroupEnvelopes envelopes) override;

private:
    const std::shared_ptr<api::GroupCallsApi> m_api;
    const accounts::DeviceSecret m_secret;
};

} // namespace calls
