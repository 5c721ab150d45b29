/*
 * Runs the asynchronous steps of one group call in order and wipes its sender keys. Room steps and
 * camera steps queue in two separate chains of latches, so a slow camera change does not hold up a
 * room step. Both chains share inTurn(), which hands each step the latch of the one before it.
 */
#include "features/calls/group/group_run.h"

#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/group/group_calls_gateway.h"
#include "features/calls/sfu/group_call_port.h"

#include <algorithm>

namespace calls {

// `initial` is copied into the roster, not moved, because groupId() is still read from it
// afterwards.
GroupRun::GroupRun(GroupCallRoster initial, std::string ownAccountId,
    std::shared_ptr<GroupCallsGateway> roomGateway, QDateTime now)
    : roster(initial)
    , groupId(initial.groupId())
    , accountId(std::move(ownAccountId))
    , gateway(std::move(roomGateway))
    , mediaNonce(core::Uuid::generate().toString())
    , keysSince(now)
    , lastRoomAt(now)
{
    rosters.emplace(roster.revision(), roster);
}

GroupRun::~GroupRun()
{
    for (auto &[account, key] : keys)
        key.clear();
}

namespace {

// Awaits the step after every earlier step of the chain has ended; its failure is kept until the
// chain has moved on, so a failed step never holds up the next one.
QCoro::Task<void> inTurn(std::shared_ptr<CallLatch> &tail, std::function<QCoro::Task<void>()> step)
{
    // The tail is replaced before the first wait, so steps run in the order they were queued: with
    // A running, B waits on A's latch and C on B's.
    const auto previous = tail;
    const auto mine = std::make_shared<CallLatch>();
    tail = mine;
    co_await previous->wait();
    auto failure = std::make_shared<std::exception_ptr>();
    auto running = core::caught(step(), failure);
    co_await std::move(running);
    mine->open();
    if (*failure)
        std::rethrow_exception(*failure);
}

} // namespace

QCoro::Task<void> GroupRun::updateRoom(std::function<QCoro::Task<void>()> step)
{
    return inTurn(roomChain, std::move(step));
}

QCoro::Task<void> GroupRun::updateCamera(std::function<QCoro::Task<void>()> step)
{
    return inTurn(cameraChain, std::move(step));
}

void GroupRun::clearKeys(QDateTime now)
{
    for (auto &[account, key] : keys)
        key.clear();
    keys.clear();
    // pinnedNonces, leftMembers, epoch and binding are left as they are.
    keyMessages.clear();
    verifiedSenders.clear();
    outgoingKeys.reset();
    keysSince = now;
}

std::size_t GroupRun::stillIn() const
{
    const auto &all = roster.participants();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(),
        [this](const std::string &id) { return !leftMembers.contains(id); }));
}

} // namespace calls
