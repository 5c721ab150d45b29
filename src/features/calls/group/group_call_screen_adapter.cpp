/*
 * Translates between the group call screens and the call controller. Every read goes to the
 * controller or the container at that moment, so no second copy of the session is kept that could
 * go stale. Commands are forwarded, and the asynchronous ones are detached, except invite(), whose
 * task is handed back to the caller. Changes travel the other way as two signals without data,
 * after which a screen reads session() or ringing() again.
 */
#include "features/calls/group/group_call_screen_adapter.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/id/uuid.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/group_call_alert.h"
#include "features/calls/group/sfu_group_call_controller.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

// A start that failed at once (an impossible roster) has no session to show it
// in.
QCoro::Task<void> startQuietly(
    std::shared_ptr<SfuGroupCallController> controller, std::vector<std::string> peers, bool video)
{
    // The caller detaches this task, so nobody is left to receive a CallFailure and it has to end
    // here. Other exception types are not caught.
    try {
        auto starting = controller->start(std::move(peers), video);
        co_await std::move(starting);
    } catch (const CallFailure &e) {
        qCInfo(lcCalls) << "a group call was not started:" << QString::fromStdString(e.message());
    }
}

} // namespace

GroupCallScreenAdapter::GroupCallScreenAdapter(
    core::state::Container &container, std::shared_ptr<SfuGroupCallController> controller)
    : m_container(container)
    , m_controller(std::move(controller))
{
    connect(m_controller.get(), &SfuGroupCallController::sessionChanged, this,
        &GroupCallScreenPort::sessionChanged);
    // The new alert is ignored here because ringing() reads the current one. The callback holds a
    // bare `this`, so the subscription is kept as a member of the same object.
    m_alertWatch = m_container.listen<GroupCallAlert>(
        groupCallAlertProvider, [this](std::shared_ptr<GroupCallAlert>) { emit ringingChanged(); });
}

std::optional<GroupCallScreenSession> GroupCallScreenAdapter::session() const
{
    const auto &held = m_controller->session();
    if (!held)
        return std::nullopt;
    // The screens match members to the roster's lower-case ids; the server may write them in
    // either case.
    const auto lower
        = [](const std::string &id) { return core::canonicalUuidText(id).value_or(id); };
    // Ids that differ only in letter case collapse into one entry. Text that has no canonical form
    // is kept unchanged rather than dropped.
    const auto lowered = [&lower](const std::set<std::string> &ids) {
        std::set<std::string> out;
        for (const auto &id : ids)
            out.insert(lower(id));
        return out;
    };
    // Everything is copied out of the controller's session, so the result stays valid when that
    // session is later replaced. Participants need no lowering, since the roster accepts them only
    // in lower case.
    GroupCallScreenSession out {.groupId = held->roster.groupId(),
        .participants = held->roster.participants(),
        .video = held->roster.video(),
        .phase = held->phase,
        .members = {},
        .names = held->names,
        .connected = lowered(held->connected),
        .verified = lowered(held->verified),
        .muted = held->muted,
        .speaker = held->speaker,
        .camera = held->camera,
        .message = held->message,
        .failed = held->failed,
        .inviting = held->inviting};
    // Only the account id and status cross over; the device id and media nonce stay behind.
    for (const auto &member : held->members)
        out.members.push_back({lower(member.accountId), member.status});
    return out;
}

bool GroupCallScreenAdapter::personalPair() const
{
    return m_controller->adoptedTwoPerson();
}

bool GroupCallScreenAdapter::canInvitePersonal() const
{
    return m_controller->canInvitePersonal();
}

std::optional<std::string> GroupCallScreenAdapter::ringing() const
{
    return m_container.read(groupCallAlertProvider)->ringing();
}

std::shared_ptr<CallVideoStream> GroupCallScreenAdapter::localVideo() const
{
    return m_controller->localVideo();
}

std::shared_ptr<CallVideoStream> GroupCallScreenAdapter::remoteVideo(
    const std::string &accountId) const
{
    return m_controller->remoteVideo(accountId);
}

void GroupCallScreenAdapter::accept()
{
    core::detach(m_controller->accept());
}

void GroupCallScreenAdapter::leave()
{
    core::detach(m_controller->leave());
}

void GroupCallScreenAdapter::toggleMute()
{
    m_controller->toggleMute();
}

void GroupCallScreenAdapter::toggleSpeaker()
{
    core::detach(m_controller->toggleSpeaker());
}

void GroupCallScreenAdapter::toggleCamera()
{
    core::detach(m_controller->toggleCamera());
}

QCoro::Task<std::optional<std::string>> GroupCallScreenAdapter::invite(std::string peerId)
{
    return m_controller->invite(std::move(peerId));
}

void GroupCallScreenAdapter::start(std::vector<std::string> peers, bool video)
{
    // The coroutine takes its own shared pointer to the controller, which keeps it alive until the
    // start finishes even if this adapter is gone by then.
    core::detach(startQuietly(m_controller, std::move(peers), video));
}

std::shared_ptr<GroupCallScreenPort> makeGroupCallScreenPort(core::state::Ref &ref)
{
    return std::make_shared<GroupCallScreenAdapter>(
        ref.container(), ref.read(sfuGroupCallControllerProvider));
}

} // namespace calls
