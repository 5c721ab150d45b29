// Taking over a one-to-one call that moved onto the media unit: the room of the two is checked,
// keyed like any run with its media held, and carries the call only once the unit confirms it
// within kAdoptWait; until then the call stays on its relay media. When the one-to-one call ends,
// a run that has grown past two goes on as a plain group call.
#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/group/group_calls_gateway.h"
#include "features/calls/group/group_run.h"
#include "features/calls/group/sfu_group_call_controller.h"

#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

// Exactly the two parties of the call, both already in the room on the server.
bool roomOfTheTwo(const GroupRoomInfo &room, const std::string &own, const std::string &peer)
{
    if (own == peer || room.members.size() != 2)
        return false;
    std::vector<std::string> ids;
    for (const auto &member : room.members) {
        if (member.status != "joined")
            return false;
        ids.push_back(core::canonicalUuidText(member.accountId).value_or(member.accountId));
    }
    std::vector<std::string> want {own, peer};
    std::sort(ids.begin(), ids.end());
    std::sort(want.begin(), want.end());
    return ids == want;
}

} // namespace

QCoro::Task<bool> SfuGroupCallController::adoptPersonal(
    GroupRoomInfo room, std::string hostId, bool muted, std::string peerId, bool video)
{
    const auto account = activeAccountId();
    if (m_disposed || !account || !unlocked() || m_run || m_session)
        co_return false;
    if (!core::sameUuidText(room.hostId, hostId) || (hostId != *account && hostId != peerId)
        || room.revision != 0 || !roomOfTheTwo(room, *account, peerId))
        co_return false;
    std::optional<GroupCallRoster> roster;
    try {
        std::vector<std::string> participants {*account, peerId};
        roster.emplace(room.groupId, hostId, std::move(participants), video, 0);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the moved call's room was refused:" << e.what();
        co_return false;
    }
    const auto gateway = m_container.read(groupCallsGatewayProvider);
    const auto run = std::make_shared<GroupRun>(*roster, *account, gateway, now());
    run->adopted = true;
    ++m_generation;
    m_run = run;
    publish(GroupCallSession {.roster = *roster,
        .phase = CallPhase::connecting,
        .members = room.members,
        .muted = muted,
        .camera = video});
    QPointer guard(this);
    const auto failure = std::make_shared<std::exception_ptr>();
    auto adopting = core::caught(adoptRun(run, std::move(room)), failure);
    co_await std::move(adopting);
    if (!guard)
        co_return false;
    if (current(run) && run->takenOver)
        co_return true;
    if (*failure) {
        try {
            std::rethrow_exception(*failure);
        } catch (const std::exception &e) {
            qCInfo(lcCalls) << "the moved call was not taken over:" << e.what();
        } catch (...) { }
    }
    // Nothing was shown of the run: the one-to-one call goes on over its relay.
    if (current(run)) {
        m_run = nullptr;
        publish(std::nullopt);
        leaveOnServer(run);
        release(run);
    }
    co_return false;
}

QCoro::Task<void> SfuGroupCallController::adoptRun(RunPtr run, GroupRoomInfo room)
{
    QPointer guard(this);
    checkRoom(run, room);
    auto opening = openMedia(run);
    co_await std::move(opening);
    if (!guard || !current(run))
        co_return;
    core::detach(lookUpNames(run));
    // The key exchange of the polls marks the run taken over once the unit confirms it.
    const auto deadline
        = now().addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(kAdoptWait).count());
    while (current(run) && !run->takenOver && now() < deadline) {
        auto polling = check();
        co_await std::move(polling);
        if (!guard || !current(run) || run->takenOver)
            co_return;
        auto waiting = pause(kAdoptPollEvery);
        co_await std::move(waiting);
        if (!guard)
            co_return;
    }
}

QCoro::Task<void> SfuGroupCallController::pause(std::chrono::milliseconds delay)
{
    const auto latch = std::make_shared<CallLatch>();
    const auto id = std::make_shared<CallClock::Id>(0);
    *id = m_clock->start(delay, [guard = QPointer(this), latch, id] {
        if (guard)
            guard->m_pauses.erase(*id);
        latch->open();
    });
    m_pauses.emplace(*id, latch);
    co_await latch->wait();
}

QCoro::Task<bool> SfuGroupCallController::personalEnded(std::shared_ptr<CallDeviceSession> device)
{
    const auto run = m_run;
    if (!run || !run->adopted)
        co_return false;
    if (run->takenOver && run->stillIn() > 2) {
        // The others stay: the group goes on by itself and keeps the host's call activity. Those
        // who left do not count: a call that grew and is two again ends with its pair.
        run->adopted = false;
        if (device) {
            device->setHangUp([guard = QPointer(this), weak = std::weak_ptr(run)] {
                const auto held = weak.lock();
                if (guard && held && guard->current(held))
                    core::detach(guard->leave());
            });
            run->deviceSession = device;
            co_return true;
        }
        co_return false;
    }
    co_await leave();
    co_return false;
}

} // namespace calls
