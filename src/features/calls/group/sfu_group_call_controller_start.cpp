// Starting a group call, the incoming invitation, accepting it, opening the
// media and looking up the names shown.
#include "core/channels/host_channel.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/group_calls_gateway.h"
#include "features/calls/group/group_run.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/calls/sfu/sfu_calls_gateway.h"

#include <QLoggingCategory>
#include <QPointer>

// Brings a run from nothing to open media along two paths. start builds the roster itself, seals
// it for the peers and creates the room; a polled invitation is opened and verified into a run by
// incomingStep, and accept then joins it. Both end in openMedia, which raises run->joined as its
// last step. The paths share m_run and m_session, so start and incomingStep give way when they
// find them taken, and the run is tested again after waits because the call may have ended
// meanwhile.
Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

// Meant to be detached: the by-value pointer keeps the media alive until close finishes, and a
// std::exception is swallowed because no caller is left to receive it.
QCoro::Task<void> closeMediaQuietly(std::shared_ptr<GroupCallMedia> media)
{
    try {
        co_await media->close();
    } catch (const std::exception &) { }
}

QCoro::Task<void> stopDeviceQuietly(std::shared_ptr<CallDeviceSession> device)
{
    try {
        co_await device->stop();
    } catch (const std::exception &) { }
}

} // namespace

QCoro::Task<void> SfuGroupCallController::start(std::vector<std::string> peerIds, bool video)
{
    const auto account = activeAccountId();
    if (!account || !unlocked() || m_session || m_run || personalCallExists())
        co_return;
    const auto groupId = core::Uuid::generate().toString();
    // This account leads the list and the peers follow. The roster built from it starts at
    // revision 0, and verifyUpdates later raises it by one per addition.
    std::vector<std::string> participants {*account};
    participants.insert(participants.end(), peerIds.begin(), peerIds.end());
    // An impossible roster fails to the caller before anything changes.
    GroupCallRoster roster(groupId, *account, participants, video, 0);
    const auto gateway = m_container.read(groupCallsGatewayProvider);
    const auto run = std::make_shared<GroupRun>(roster, *account, gateway, now());
    // An invitation that rings meanwhile keeps its alert, notification and remembered answer.
    ++m_generation;
    // Set before the first wait, so a second start returns at the test above, while the raised
    // generation makes an incomingStep already under way discard its result.
    m_run = run;
    publish(GroupCallSession {.roster = roster, .phase = CallPhase::preparing, .camera = video});
    QPointer guard(this);
    const auto failure = std::make_shared<std::exception_ptr>();
    auto starting = core::caught(startRun(run, std::move(peerIds)), failure);
    co_await std::move(starting);
    if (guard && *failure)
        fail(run, *failure);
}

QCoro::Task<void> SfuGroupCallController::startRun(RunPtr run, std::vector<std::string> peerIds)
{
    QPointer guard(this);
    const auto going = [this, guard, run] { return guard && current(run) && unlocked(); };
    const bool supported = co_await localSupport();
    if (!going())
        co_return;
    const auto sfu = sfuGateway();
    auto peers = peerIds;
    auto asking = sfu->capabilities(std::move(peers), supported);
    const auto availability = co_await std::move(asking);
    if (!going())
        co_return;
    if (!supported || !availability.available)
        throw CallFailure("SFU пока недоступен. Личные звонки продолжают работать.");
    const auto crypto = m_container.read(callCryptoProvider);
    const auto identities = m_container.read(callIdentityProvider);
    GroupEnvelopes invitations;
    for (const auto &peer : peerIds) {
        auto lookingUp = (*identities)(peer);
        auto identity = co_await std::move(lookingUp);
        // The lookup may outlast the call, so nothing is sealed for a run that has ended, and the
        // key just fetched is wiped before returning.
        if (!going()) {
            identity.identity.clear();
            co_return;
        }
        // The identity's key is zeroed when it goes, also when sealing throws.
        auto payload
            = run->roster.sealInvitation(*crypto, identity.identity.view(), peer, identity.remote);
        identity.identity.clear();
        invitations.push_back(GroupEnvelope {peer, std::move(payload)});
    }
    const auto groupId = run->roster.groupId();
    auto creating = run->gateway->create(groupId, std::move(invitations));
    auto room = co_await std::move(creating);
    if (!guard)
        co_return;
    if (!current(run) || !unlocked()) {
        // The room already exists on the server at this point, so a call ended or locked during
        // the request has to be left there too, not just dropped locally.
        leaveOnServer(run);
        co_return;
    }
    // No updates are applied first: the run's roster is still at revision 0, so a created room
    // that reports another revision is refused.
    checkRoom(run, room);
    // From here on the call is named as the server writes it.
    run->groupId = room.groupId;
    auto opening = openMedia(run);
    co_await std::move(opening);
    // openMedia returns normally as well when the run ended inside it, so its return alone does
    // not mean the media is open.
    if (!guard || !current(run))
        co_return;
    publishChange({.phase = CallPhase::ringing, .members = room.members});
    core::detach(lookUpNames(run));
}

QCoro::Task<void> SfuGroupCallController::incomingStep()
{
    const auto account = activeAccountId();
    // Snapshot taken before the request; a start in the meantime raises m_generation, and the
    // answer then counts as stale even if that call is already over.
    const auto generation = m_generation;
    QPointer guard(this);
    const auto gateway = m_container.read(groupCallsGatewayProvider);
    auto room = co_await gateway->incoming();
    const auto stale = [this, guard, account, generation] {
        return !guard || m_disposed || activeAccountId() != account || generation != m_generation
            || m_run || m_session || personalCallExists();
    };
    if (stale())
        co_return;
    if (!room) {
        clearAlert();
        co_return;
    }
    // While locked the invitation rings but is not opened, and no run or session is created; a
    // later step after unlocking can do that.
    if (!unlocked()) {
        ring(room->groupId);
        co_return;
    }
    const std::function<bool()> holds = [stale, this] { return !stale() && unlocked(); };
    const auto inviter = room->inviterId.value_or(room->hostId);
    const auto identities = m_container.read(callIdentityProvider);
    auto lookingUp = (*identities)(lowerCase(inviter));
    auto identity = co_await std::move(lookingUp);
    if (!holds()) {
        identity.identity.clear();
        co_return;
    }
    const auto crypto = m_container.read(callCryptoProvider);
    // A box that does not open ends the step; the identity's key is zeroed as it
    // goes.
    const auto box = room->invitation.value_or("");
    // Below revision 1 the box is the host's invitation from the start of the call; from 1 up it
    // is an addition sealed by the inviter. The prior roster is nullopt because this device holds
    // none yet, unlike in verifyUpdates.
    const auto opened = room->invitationRevision < 1
        ? GroupCallRoster::openInvitation(*crypto, *account, box, room->groupId, room->hostId,
            identity.identity.view(), identity.remote)
        : GroupCallRoster::openAddition(*crypto, *account, box, room->groupId,
            identity.identity.view(), inviter, *account, identity.remote, room->invitationRevision,
            room->invitationId.value_or(""), std::nullopt);
    identity.identity.clear();
    const auto run = std::make_shared<GroupRun>(opened, *account, gateway, now());
    run->groupId = room->groupId;
    auto applying = applyUpdates(run, *room, holds);
    const bool applied = co_await std::move(applying);
    if (!applied || !holds())
        co_return;
    checkRoom(run, *room);
    // Installed only after both checks passed. holds must not be asked past this line, because it
    // treats a set m_run as stale.
    m_run = run;
    const auto groupId = run->groupId;
    publish(GroupCallSession {.roster = run->roster,
        .phase = CallPhase::incoming,
        .members = room->members,
        .camera = run->roster.video()});
    ring(groupId);
    core::detach(lookUpNames(run));
    // An answer remembered earlier is used only for the same group and before its expiry; the
    // session published above gives accept the incoming phase it requires.
    if (current(run) && m_answer && core::canonicalUuidText(groupId) == m_answer->groupId
        && m_answer->expiresAtMs > now().toMSecsSinceEpoch())
        core::detach(accept());
}

QCoro::Task<void> SfuGroupCallController::accept()
{
    const auto run = m_run;
    if (!run || !m_session || m_session->phase != CallPhase::incoming || !unlocked())
        co_return;
    m_answer.reset();
    clearAlert();
    // Leaving the incoming phase before the first wait makes a second accept return at its own
    // test.
    publishChange({.phase = CallPhase::connecting});
    if (m_sounds)
        m_sounds->stopLoop();
    QPointer guard(this);
    const auto failure = std::make_shared<std::exception_ptr>();
    auto accepting = core::caught(acceptRun(run), failure);
    co_await std::move(accepting);
    if (guard && *failure)
        fail(run, *failure);
}

QCoro::Task<void> SfuGroupCallController::acceptRun(RunPtr run)
{
    QPointer guard(this);
    const bool supported = co_await localSupport();
    if (!guard || !current(run))
        co_return;
    if (!supported)
        throw CallFailure("Обновите приложение для групповых звонков.");
    std::vector<std::string> noPeers;
    auto announcing = sfuGateway()->capabilities(std::move(noPeers), true);
    co_await std::move(announcing);
    if (!guard || !current(run))
        co_return;
    std::function<QCoro::Task<void>()> join = [this, guard, run]() -> QCoro::Task<void> {
        if (!guard || !current(run) || !unlocked())
            co_return;
        const auto groupId = run->groupId;
        auto joining = run->gateway->join(groupId);
        auto room = co_await std::move(joining);
        if (!guard)
            co_return;
        if (!current(run) || !unlocked()) {
            leaveOnServer(run);
            co_return;
        }
        const std::function<bool()> currency = [this, run] { return current(run); };
        // The join answer can carry additions made since the invitation was opened, so they are
        // verified before checkRoom compares revisions.
        auto applying = applyUpdates(run, room, currency);
        const bool applied = co_await std::move(applying);
        if (!guard || !applied || !current(run))
            co_return;
        checkRoom(run, room);
        auto opening = openMedia(run);
        co_await std::move(opening);
        if (guard && current(run))
            publishChange({.members = room.members});
    };
    auto queued = run->updateRoom(std::move(join));
    co_await std::move(queued);
    // run->joined tells a finished opening from one that was broken off, so check runs only with
    // the media set up.
    if (guard && current(run) && run->joined)
        co_await check();
}

QCoro::Task<void> SfuGroupCallController::openMedia(RunPtr run)
{
    QPointer guard(this);
    const auto groupId = run->roster.groupId();
    if (!run->adopted) {
        // The device session is stored in the run, so its callback keeps the run weakly; a strong
        // pointer would form a cycle in which neither is freed.
        auto device
            = std::make_shared<CallDeviceSession>(m_container.read(core::hostMessengerProvider),
                groupId, false, [guard, weak = std::weak_ptr(run)] {
                    const auto held = weak.lock();
                    if (guard && held && guard->current(held))
                        core::detach(guard->leave());
                });
        run->deviceSession = device;
        co_await device->start();
        if (!guard || !current(run)) {
            core::detach(stopDeviceQuietly(device));
            co_return;
        }
        if (run->roster.video()) {
            auto hinting = device->videoHint(true);
            co_await std::move(hinting);
        }
    }
    if (!guard || !current(run))
        co_return;
    const auto nonce = run->mediaNonce;
    auto preparing = sfuGateway()->prepare(run->groupId, nonce);
    const auto ticket = co_await std::move(preparing);
    if (!guard || !current(run))
        co_return;
    const std::string_view prefix = "vesk-";
    // The room name must be the fixed prefix followed by this group's id. The prefix is tested
    // first, so substr(5) cannot start beyond the end of a shorter name.
    if (!ticket.room.starts_with(prefix)
        || !core::sameUuidText(std::string_view(ticket.room).substr(prefix.size()), groupId))
        throw CallFailure("SFU вернул другую комнату.");
    const auto factory = m_container.read(groupCallMediaFactoryProvider);
    auto making = (*factory)(run->roster.video());
    auto media = co_await std::move(making);
    if (!guard || !current(run)) {
        core::detach(closeMediaQuietly(media));
        co_return;
    }
    run->media = media;
    // Hold, mute and camera are set before initialize, so choices made while the media was being
    // prepared are passed on before it starts; without a session mute and camera are both false.
    media->hold(run->adopted);
    media->mute(m_session && m_session->muted);
    media->camera(m_session && m_session->camera);
    auto initializing = media->initialize(ticket, run->accountId);
    co_await std::move(initializing);
    if (!guard || !current(run)) {
        core::detach(closeMediaQuietly(media));
        co_return;
    }
    // Each change of the media re-publishes the session so that the screens
    // rebuild.
    const auto republish = [this, weak = std::weak_ptr(run)] {
        const auto held = weak.lock();
        if (held && current(held) && m_session)
            publish(*m_session);
    };
    run->mediaChanges
        = QObject::connect(media.get(), &GroupCallMedia::connectionChanged, this, republish);
    run->roomChanges = QObject::connect(media.get(), &GroupCallMedia::roomChanged, this, republish);
    // Raised last: from now on checkRoom demands this device's own nonce in the room.
    run->joined = true;
}

QCoro::Task<void> SfuGroupCallController::lookUpNames(RunPtr run)
{
    QPointer guard(this);
    std::map<std::string, std::string> names {{run->accountId, "Вы"}};
    const auto source = m_container.read(callPeerNameProvider);
    // Copied because verifyUpdates may replace run->roster while a name is awaited.
    const auto participants = run->roster.participants();
    for (const auto &participant : participants) {
        if (participant == run->accountId)
            continue;
        auto naming = (*source)(participant);
        auto name = co_await std::move(naming);
        if (!guard || !current(run) || !unlocked())
            co_return;
        names[participant] = std::move(name);
    }
    publishChange({.names = std::move(names)});
}

} // namespace calls
