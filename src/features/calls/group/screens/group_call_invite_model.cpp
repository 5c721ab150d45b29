/*
 * Works out who can still be invited and carries one invitation to the port. The flags and rows
 * are computed at each read from the port's session and the context's contacts, and a change in
 * either source is passed on as changed(). invite() marks the panel busy and starts inviteNow()
 * with the current panel number. When the answer comes, inviteNow() either asks for the panel to
 * close or keeps the text as the error.
 */
#include "features/calls/group/screens/group_call_invite_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/domain/call_failure.h"

#include <QVariantMap>
#include <algorithm>

namespace calls {
namespace {

// Members that have not left; with no session the call counts as full.
int presentMembers(const std::optional<GroupCallScreenSession> &session)
{
    if (!session)
        return 4;
    return int(std::count_if(session->members.begin(), session->members.end(),
        [](const GroupCallScreenMember &member) { return member.status != "left"; }));
}

} // namespace

GroupCallInviteModel::GroupCallInviteModel(std::shared_ptr<GroupCallScreenPort> port,
    std::shared_ptr<GroupCallScreenContext> context, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
    , m_context(std::move(context))
{
    connect(
        m_port.get(), &GroupCallScreenPort::sessionChanged, this, &GroupCallInviteModel::changed);
    connect(
        m_context.get(), &GroupCallScreenContext::changed, this, &GroupCallInviteModel::changed);
}

// inviteNow() shares this flag, so it can still read it after the model is gone and then touches
// no member.
GroupCallInviteModel::~GroupCallInviteModel()
{
    *m_alive = false;
}

bool GroupCallInviteModel::shown() const
{
    return m_context->unlocked() && !m_context->curtain();
}

bool GroupCallInviteModel::full() const
{
    // Whoever is invited but has not joined counts as present, so three joined members and one
    // invited make the call full.
    return presentMembers(m_port->session()) > 3;
}

bool GroupCallInviteModel::enabled() const
{
    const auto session = m_port->session();
    return session && !m_busy && !session->inviting && !full()
        && session->phase != CallPhase::ended;
}

bool GroupCallInviteModel::loading() const
{
    return m_context->contacts().loading;
}

bool GroupCallInviteModel::failed() const
{
    const auto contacts = m_context->contacts();
    return !contacts.loading && contacts.failed;
}

QVariantList GroupCallInviteModel::rows() const
{
    const auto contacts = m_context->contacts();
    const auto session = m_port->session();
    QVariantList rows;
    if (contacts.loading || contacts.failed || !session)
        return rows;
    // The test is against participants, not members: a member marked "left" who is still listed
    // there is not offered again.
    const auto &inCall = session->participants;
    for (const auto &contact : contacts.list) {
        if (!contact.canMessage
            || std::find(inCall.begin(), inCall.end(), contact.id) != inCall.end())
            continue;
        rows.append(QVariantMap {{"id", QString::fromStdString(contact.id)},
            {"title",
                QString::fromStdString(groupContactTitle(contact.displayName, contact.nickname))},
            {"nickname", QString::fromStdString(contact.nickname)},
            {"displayName", QString::fromStdString(contact.displayName.value_or(""))},
            {"avatarId", QString::fromStdString(contact.avatarId.value_or(""))}});
    }
    return rows;
}

void GroupCallInviteModel::invite(const QString &contactId)
{
    if (!enabled() || !shown())
        return;
    // Set before the coroutine starts, so a second tap finds enabled() false.
    m_busy = true;
    m_errorText.clear();
    emit changed();
    core::detach(inviteNow(contactId.toStdString(), m_panel));
}

void GroupCallInviteModel::reset()
{
    ++m_panel;
    m_busy = false;
    m_errorText.clear();
    emit changed();
}

QCoro::Task<void> GroupCallInviteModel::inviteNow(std::string contactId, std::uint64_t panel)
{
    const auto alive = m_alive;
    const auto port = m_port;
    std::optional<std::string> answer;
    try {
        answer = co_await port->invite(std::move(contactId));
    } catch (const CallFailure &e) {
        answer = e.message();
    } catch (const std::exception &) {
        answer = "Не удалось установить групповой звонок.";
    }
    // The alive flag is tested first, since m_panel can be read only while the model exists. If a
    // tap on panel 1 is answered after reset() made it 2, the answer is dropped and the new
    // panel's busy flag stays untouched.
    if (!*alive || panel != m_panel)
        co_return; // the panel closed or opened anew while the controller worked
    m_busy = false;
    // No text means the invitation went through; a text is the reason it did not.
    if (!answer) {
        emit changed();
        emit closeRequested();
        co_return;
    }
    m_errorText = QString::fromStdString(*answer);
    emit changed();
}

} // namespace calls
