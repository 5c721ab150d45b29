// The roster side of a run: the server's roster updates verified one revision
// at a time, the room check every accepted room state passes, and this device's
// own additions (the invitation procedure and the re-sending of a pending
// addition).
#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/call_pin_scope.h"
#include "features/calls/group/group_calls_gateway.h"
#include "features/calls/group/group_run.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/calls/sfu/sfu_calls_gateway.h"

#include <QPointer>
#include <algorithm>
#include <stdexcept>

namespace calls {
namespace {

// Moves the run's locally held roster forward by verified revisions and holds server room states
// against it. A room goes first through applyUpdates, whose verifyUpdates steps run->roster up to
// the room's revision, and then through checkRoom, which demands that the two agree; the reverse
// order would refuse a room that carries an addition. An invitation made here seals the next
// roster for its recipients, keeps it as run->pending and sends it, and the pending entry is
// consumed when the matching update comes back.
const std::string kRosterChanged = "Состав группового звонка изменился.";
const std::string kInviteAgain = "Состав звонка изменился. Повторите приглашение.";

// Sorting a copy makes the comparison independent of order but not of repeats: {b, a} and {a, b}
// both give "a,b", while {a, a, b} gives "a,a,b" and does not match them.
std::string joined(std::vector<std::string> ids)
{
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto &id : ids) {
        if (!out.empty())
            out += ',';
        out += id;
    }
    return out;
}

// Keeps a step's result where the caller reads it once the step is awaited through caught().
template <typename T, typename Out>
QCoro::Task<void> into(QCoro::Task<T> step, std::shared_ptr<Out> out)
{
    *out = co_await std::move(step);
}

bool isOffline(const CallFailure &failure)
{
    return failure.kind() == CallFailureKind::offline;
}

// The same id in either letter case is one id; a text that is no id stays as it is.
std::string lowerId(const std::string &id)
{
    return core::canonicalUuidText(id).value_or(id);
}

} // namespace

void SfuGroupCallController::checkRoom(const RunPtr &run, const GroupRoomInfo &room)
{
    for (const auto &member : room.members) {
        if (member.status != "joined" || !member.mediaNonce)
            continue;
        const auto nonce = lowerId(*member.mediaNonce);
        // emplace leaves an existing entry alone, so the first nonce seen for a joined account
        // binds it for the whole run. A first room with nonce A pins A; a later one with A passes,
        // and one with B finds fresh false and throws.
        const auto [pinned, fresh] = run->pinnedNonces.emplace(lowerId(member.accountId), nonce);
        if (!fresh && pinned->second != nonce)
            throw CallFailure("Сеанс устройства звонка подменён.");
    }
    const auto own
        = std::find_if(room.members.begin(), room.members.end(), [&run](const GroupMemberInfo &m) {
              return core::sameUuidText(m.accountId, run->accountId);
          });
    const bool present = own != room.members.end();
    // Before openMedia sets run->joined the own entry may still lack a nonce, so this waits for
    // the flag. run->mediaNonce is compared as it stands and must therefore be kept in the form
    // lowerId yields.
    if (run->joined
        && (!present || !own->mediaNonce || lowerId(*own->mediaNonce) != run->mediaNonce))
        throw CallFailure("Ключевой сеанс звонка не подтверждён устройством.");
    // A room without this account is no room this device can be in; nothing the user could be
    // told beyond the call's own failure.
    if (!present)
        throw std::runtime_error("the room has no entry for this account");
    // Leaving is final within a run: an account once recorded as left may appear again only with
    // that status.
    for (const auto &member : room.members) {
        if (member.status != "left" && run->leftMembers.contains(lowerId(member.accountId)))
            throw CallFailure("Вышедшее устройство снова добавлено в звонок.");
    }
    std::vector<std::string> ids;
    for (const auto &member : room.members) {
        if (member.status == "left")
            run->leftMembers.insert(lowerId(member.accountId));
        if (member.status != "invited" && member.status != "joined" && member.status != "left")
            throw CallFailure(kRosterChanged);
        // Departed members go into the list too, because the roster comparison expects them: with
        // a roster of a, b and c, a room where c has left must still list c as "left".
        ids.push_back(lowerId(member.accountId));
    }
    const auto &roster = run->roster;
    if (joined(ids) != joined(roster.participants())
        || !core::sameUuidText(room.groupId, roster.groupId()) || room.revision != roster.revision()
        || !core::sameUuidText(room.hostId, roster.hostId()) || own->status == "left")
        throw CallFailure(kRosterChanged);
}

// Returns true only when the updates were verified and the currency still holds. False means the
// caller must drop the room quietly: the run went stale, the controller is gone or the PIN check
// was put off. Other failures are thrown on.
QCoro::Task<bool> SfuGroupCallController::applyUpdates(
    RunPtr run, GroupRoomInfo room, std::function<bool()> currency)
{
    if (!currency())
        co_return false;
    const auto scope = pinScope(run, currency);
    if (room.revision > run->roster.revision())
        run->verifying = true;
    QPointer guard(this);
    const auto failure = std::make_shared<std::exception_ptr>();
    auto verifying = core::caught(verifyUpdates(run, std::move(room), currency, scope), failure);
    co_await std::move(verifying);
    // The coroutine holds its own reference to the run, so the flag can be lowered before the
    // guard is tested, and also when the verification failed.
    run->verifying = false;
    if (!guard)
        co_return false;
    if (*failure) {
        if (core::isA<PinCheckDeferred>(*failure)) {
            pauseRoster(run);
            co_return false;
        }
        std::rethrow_exception(*failure);
    }
    co_return currency();
}

QCoro::Task<void> SfuGroupCallController::verifyUpdates(
    RunPtr run, GroupRoomInfo room, std::function<bool()> currency, CallPinScope scope)
{
    if (!currency())
        co_return;
    const auto &start = run->roster;
    if (!core::sameUuidText(room.groupId, start.groupId())
        || !core::sameUuidText(room.hostId, start.hostId()) || room.revision < start.revision())
        throw CallFailure("Состав группового звонка подменён.");
    if (room.revision > start.revision())
        scope.check();
    const auto startRevision = start.revision();
    QPointer guard(this);
    const auto identities = m_container.read(callIdentityProvider);
    for (const auto &update : room.updates) {
        if (update.revision <= run->roster.revision())
            continue; // delivered again: already verified
        // Revisions must follow without a gap. With the roster at 3, updates 3, 4 and 6 are
        // skipped, applied and refused in turn, and the roster stays at 4 when the refusal is
        // thrown.
        if (update.revision != run->roster.revision() + 1)
            throw CallFailure("Пропущено подтверждение состава звонка.");
        std::optional<GroupCallRoster> next;
        const auto &pending = run->pending;
        // An addition made on this device is adopted from the pending entry without opening an
        // offer, but only if the id, the peer and the base roster all match; otherwise it takes
        // the same path as someone else's.
        if (core::sameUuidText(update.inviterId, run->accountId) && pending
            && core::sameUuidText(pending->updateId, update.updateId)
            && core::sameUuidText(pending->peerId, update.peerId)
            && pending->base.sameAs(run->roster)) {
            next = pending->next;
            run->pending.reset();
        } else {
            const auto inviter = update.inviterId;
            std::function<QCoro::Task<CallIdentity>()> lookUp
                = [identities, inviter]() { return (*identities)(lowerCase(inviter)); };
            auto lookingUp = scope.read<CallIdentity>(std::move(lookUp));
            auto identity = co_await std::move(lookingUp);
            if (!guard || !currency())
                co_return;
            const auto crypto = m_container.read(callCryptoProvider);
            scope.check();
            next = GroupCallRoster::openAddition(*crypto, run->accountId, update.offer.value_or(""),
                room.groupId, identity.identity.view(), update.inviterId, update.peerId,
                identity.remote, update.revision, update.updateId, run->roster);
            identity.identity.clear();
        }
        run->roster = *next;
        run->rosters.insert_or_assign(next->revision(), *next);
        // An addition built on an older roster can no longer be the next revision. If ours was
        // based on 3 and another member's revision 4 arrives first, ours is dropped here.
        if (run->pending && run->pending->base.revision() < run->roster.revision())
            run->pending.reset();
    }
    // Catches updates that stop short: a room at revision 5 whose updates end at 4 leaves the
    // roster at 4 and is refused.
    if (run->roster.revision() != room.revision)
        throw CallFailure("Изменение состава звонка не подтверждено.");
    run->verifying = false;
    if (current(run))
        publishChange({.roster = run->roster});
    if (unlocked() && run->roster.revision() > startRevision)
        core::detach(lookUpNames(run));
}

// Returns the server's answer to the repeated request, or the given room when nothing was sent or
// the addition was dropped. The answer comes back unverified, so it still needs applyUpdates and
// checkRoom.
QCoro::Task<GroupRoomInfo> SfuGroupCallController::resendPending(RunPtr run, GroupRoomInfo room)
{
    if (!run->pending || room.revision != run->pending->base.revision() || !unlocked()
        || now() <= run->pending->nextSend)
        co_return room;
    auto &pending = *run->pending;
    // Moved on before the first wait, so a call arriving while this request is under way does not
    // send a second one within the five seconds.
    pending.nextSend = now().addSecs(5);
    const auto groupId = run->groupId;
    const auto updateId = pending.updateId;
    const auto expected = pending.base.revision();
    const auto peerId = pending.peerId;
    // The values are copied because run->pending may be reset during the wait. The repeat carries
    // the same update id and envelopes as the first sending, and verifyUpdates relies on that id
    // to recognise the addition.
    auto envelopes = pending.envelopes;
    const auto failure = std::make_shared<std::exception_ptr>();
    auto answer = std::make_shared<std::optional<GroupRoomInfo>>();
    QPointer guard(this);
    auto sending = run->gateway->invite(groupId, updateId, expected, peerId, std::move(envelopes));
    auto keeping = into(std::move(sending), answer);
    co_await core::caught(std::move(keeping), failure);
    if (!guard)
        co_return room;
    if (!*failure)
        co_return std::move(**answer);
    try {
        std::rethrow_exception(*failure);
    } catch (const CallFailure &e) {
        if (isOffline(e))
            throw;
        if (current(run)) {
            run->pending.reset();
            publishChange({.message = e.message(), .inviting = run->inviting});
        }
    }
    co_return room;
}

QCoro::Task<std::optional<std::string>> SfuGroupCallController::inviteProcedure(
    RunPtr run, std::string peerId)
{
    // Starting from 4 makes a missing session refuse the invitation. Invited members count as
    // well: two joined, one invited and one who left give 3, so one more may be asked.
    std::size_t present = 4;
    if (m_session)
        present = std::count_if(m_session->members.begin(), m_session->members.end(),
            [](const GroupMemberInfo &m) { return m.status != "left"; });
    if (present >= 4)
        co_return "В звонке уже четыре участника.";
    publishChange({.inviting = true});
    QPointer guard(this);
    const auto sent = std::make_shared<bool>(false);
    const auto failure = std::make_shared<std::exception_ptr>();
    auto result = std::make_shared<std::optional<std::string>>();
    auto steps = inviteSteps(run, peerId, sent);
    auto keeping = into(std::move(steps), result);
    co_await core::caught(std::move(keeping), failure);
    if (!guard)
        co_return std::nullopt;
    if (*failure) {
        try {
            std::rethrow_exception(*failure);
        } catch (const PinCheckDeferred &) {
            *result = "Повторите приглашение после разблокировки PIN.";
        } catch (const CallFailure &e) {
            if (isOffline(e)) {
                // The pending addition stays; the polls send it again.
                *result = "Проверяем доставку приглашения после восстановления связи.";
            } else {
                if (current(run))
                    run->pending.reset();
                *result = e.message();
            }
        } catch (...) {
            if (current(run))
                run->pending.reset();
            *result = "Не удалось пригласить участника.";
        }
    }
    // inviting stays raised only while an addition is still pending, as after an offline failure
    // once the addition was recorded.
    if (current(run))
        publishChange({.inviting = run->pending.has_value()});
    co_return *result;
}

QCoro::Task<std::optional<std::string>> SfuGroupCallController::inviteSteps(
    RunPtr run, std::string peerId, std::shared_ptr<bool> sent)
{
    QPointer guard(this);
    const auto base = run->roster;
    const std::function<bool()> currency = [this, guard, run] { return guard && current(run); };
    const auto scope = pinScope(run, currency);
    const auto next = base.adding(peerId);
    const auto sfu = sfuGateway();
    std::function<QCoro::Task<SfuAvailability>()> ask = [sfu, peerId]() {
        std::vector<std::string> only {peerId};
        return sfu->capabilities(std::move(only), true);
    };
    auto asking = scope.read<SfuAvailability>(std::move(ask));
    const auto availability = co_await std::move(asking);
    scope.check();
    if (!availability.available)
        co_return "SFU пока недоступен. Повторите приглашение позже.";
    const auto updateId = core::Uuid::generate().toString();
    const auto crypto = m_container.read(callCryptoProvider);
    scope.check();
    std::vector<std::string> recipients;
    if (m_session) {
        for (const auto &member : m_session->members) {
            // Those who left get no envelope, and this account keeps the next roster itself. With
            // b present and c gone, inviting d seals for b and d.
            if (member.status != "left" && !core::sameUuidText(member.accountId, run->accountId))
                recipients.push_back(member.accountId);
        }
    }
    recipients.push_back(peerId);
    const auto identities = m_container.read(callIdentityProvider);
    // The envelopes are sealed against base, so if the roster moves during a lookup they no longer
    // fit and the user is asked to invite again.
    const auto unchanged = [this, guard, run, &base] {
        return guard && current(run) && unlocked() && run->roster.sameAs(base);
    };
    GroupEnvelopes envelopes;
    for (const auto &recipient : recipients) {
        std::function<QCoro::Task<CallIdentity>()> lookUp
            = [identities, recipient]() { return (*identities)(lowerCase(recipient)); };
        auto lookingUp = scope.read<CallIdentity>(std::move(lookUp));
        auto identity = co_await std::move(lookingUp);
        scope.check();
        if (!unchanged())
            throw CallFailure(kInviteAgain);
        auto payload = next.sealAddition(*crypto, identity.identity.view(), run->accountId, peerId,
            base, recipient, identity.remote, updateId);
        identity.identity.clear();
        envelopes.push_back(GroupEnvelope {recipient, std::move(payload)});
    }
    if (!unchanged())
        throw CallFailure(kInviteAgain);
    // Recorded before the request goes out. If the answer is lost, resendPending still has the
    // envelopes, and an update arriving through a poll is recognised as our own.
    run->pending = PendingAddition {.updateId = updateId,
        .base = base,
        .next = next,
        .peerId = peerId,
        .envelopes = envelopes,
        .nextSend = now().addSecs(5)};
    *sent = true;
    const auto groupId = run->groupId;
    const auto expected = base.revision();
    auto sending = run->gateway->invite(groupId, updateId, expected, peerId, envelopes);
    auto room = co_await std::move(sending);
    if (!guard || !current(run))
        co_return std::nullopt;
    auto applying = applyUpdates(run, room, currency);
    const bool applied = co_await std::move(applying);
    if (!guard || !applied || !current(run))
        co_return std::nullopt;
    checkRoom(run, room);
    publishChange({.roster = run->roster, .members = room.members});
    core::detach(lookUpNames(run));
    co_return std::nullopt;
}

} // namespace calls
