/*
 * Turns the port's session and the context's contacts into what the call layer draws. refresh()
 * runs on each change signal of the two and stores a snapshot: the session, the own id, the tile
 * ids and the video streams. Most getters read that snapshot, while view() and tile() also ask the
 * port and the context directly. A changed list of ids is announced by tilesChanged(), and
 * changed() follows each refresh so that existing tiles read their data again. The invite panel is
 * a flag kept here beside its own model, which asks through closeRequested() to be closed.
 */
#include "features/calls/group/screens/group_call_overlay_model.h"

#include "features/calls/screens/call_screen_texts.h"

#include <algorithm>
#include <cmath>

namespace calls {
namespace {

const GroupCallScreenMember *memberOf(const GroupCallScreenSession &session, const std::string &id)
{
    for (const auto &member : session.members) {
        if (member.accountId == id)
            return &member;
    }
    return nullptr;
}

// The stream object's address in hexadecimal, used as its identity: another stream object alive at
// the same time gives another key, and no stream gives an empty one.
QString streamKey(const std::shared_ptr<CallVideoStream> &stream)
{
    return stream ? QString::number(reinterpret_cast<quintptr>(stream.get()), 16) : QString();
}

} // namespace

GroupCallOverlayModel::GroupCallOverlayModel(std::shared_ptr<GroupCallScreenPort> port,
    std::shared_ptr<GroupCallScreenContext> context, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
    , m_context(std::move(context))
    , m_invite(m_port, m_context)
{
    connect(
        m_port.get(), &GroupCallScreenPort::sessionChanged, this, &GroupCallOverlayModel::refresh);
    connect(
        m_port.get(), &GroupCallScreenPort::ringingChanged, this, &GroupCallOverlayModel::refresh);
    connect(
        m_context.get(), &GroupCallScreenContext::changed, this, &GroupCallOverlayModel::refresh);
    connect(&m_invite, &GroupCallInviteModel::closeRequested, this,
        &GroupCallOverlayModel::closeInvitePanel);
    // Fills the snapshot at once, since the signals report later changes only.
    refresh();
}

void GroupCallOverlayModel::refresh()
{
    auto session = m_port->session();
    // A new call, or none, starts without the invite panel.
    if (m_invitePanelOpen && (!session || !m_session || session->groupId != m_session->groupId))
        m_invitePanelOpen = false;
    // Replaced only after the check above, which needs the previous call's id; participants()
    // below already reads the new session.
    m_session = std::move(session);
    m_ownId = m_context->own().id;

    QStringList ids;
    std::map<std::string, std::shared_ptr<CallVideoStream>> streams;
    for (const auto &id : participants()) {
        ids.append(QString::fromStdString(id));
        auto stream = id == m_ownId ? m_port->localVideo() : m_port->remoteVideo(id);
        if (stream)
            streams[id] = std::move(stream);
    }
    // The map is replaced as a whole, so the stream of a participant who left or stopped sending
    // is let go here.
    m_streams = std::move(streams);
    const bool tilesMoved = ids != m_tileIds;
    m_tileIds = std::move(ids);
    ++m_revision;
    // Both signals go out after the whole snapshot is in place, so a slot that reads other
    // properties sees the same state.
    if (tilesMoved)
        emit tilesChanged();
    emit changed();
}

// Until the session lists members, its plain participant list is used. After that the members
// count, each id once in first-seen order, without those who left; if all of them left, the result
// is empty and does not fall back to the list.
std::vector<std::string> GroupCallOverlayModel::participants() const
{
    std::vector<std::string> ids;
    if (!m_session)
        return ids;
    if (m_session->members.empty())
        return m_session->participants;
    for (const auto &member : m_session->members) {
        if (member.status != "left"
            && std::find(ids.begin(), ids.end(), member.accountId) == ids.end())
            ids.push_back(member.accountId);
    }
    return ids;
}

// The order of the checks is the order of precedence: a personal pair hides the whole layer, and
// the ringing banner is chosen before the curtain and the lock are looked at, so these two hide
// only a session.
QString GroupCallOverlayModel::view() const
{
    if (m_port->personalPair())
        return QStringLiteral("none");
    if (!m_session)
        return m_port->ringing() ? QStringLiteral("banner") : QStringLiteral("none");
    if (m_context->curtain() || !m_context->unlocked())
        return QStringLiteral("none");
    // The panel's flag can still be set when the call ends; the call view is chosen then, so the
    // closing status is seen.
    if (m_invitePanelOpen && m_session->phase != CallPhase::incoming
        && m_session->phase != CallPhase::ended)
        return QStringLiteral("invite");
    return QStringLiteral("call");
}

QString GroupCallOverlayModel::phase() const
{
    return m_session ? callPhaseName(m_session->phase) : QString();
}

QString GroupCallOverlayModel::groupId() const
{
    return m_session ? QString::fromStdString(m_session->groupId) : QString();
}

QString GroupCallOverlayModel::title() const
{
    if (!m_session)
        return {};
    return m_session->video ? QStringLiteral("Групповой видеозвонок")
                            : QStringLiteral("Групповой звонок");
}

QString GroupCallOverlayModel::statusText() const
{
    if (!m_session)
        return {};
    switch (m_session->phase) {
    case CallPhase::ended:
        return m_session->message ? QString::fromStdString(*m_session->message)
                                  : QStringLiteral("Звонок завершён");
    case CallPhase::incoming:
        return QStringLiteral("Входящий звонок · %1 участника").arg(m_tileIds.size());
    case CallPhase::preparing:
        return QStringLiteral("Подготовка звонка…");
    default:
        break;
    }
    return m_session->connected.empty()
        ? QStringLiteral("Ожидание участников…")
        : QStringLiteral("Соединение защищено сквозным шифрованием");
}

// Tiles include members who are invited but have not joined, so a pending invitation already takes
// one of the four places.
bool GroupCallOverlayModel::canAdd() const
{
    return m_session && m_tileIds.size() < 4 && !m_session->inviting
        && m_session->phase != CallPhase::preparing;
}

QVariantMap GroupCallOverlayModel::tile(const QString &id) const
{
    if (!m_session || !m_tileIds.contains(id))
        return {};
    const std::string key = id.toStdString();
    const bool own = key == m_ownId;
    const auto contacts = m_context->contacts();
    const GroupCallContact *contact = nullptr;
    for (const auto &entry : contacts.list) {
        if (entry.id == key) {
            contact = &entry;
            break;
        }
    }
    const auto named = m_session->names.find(key);
    const std::optional<std::string> sessionName
        = named != m_session->names.end() ? std::optional(named->second) : std::nullopt;

    // A name given by the session wins over everything, even over the word for the own tile; the
    // contact list comes after both.
    std::string name;
    if (sessionName)
        name = *sessionName;
    else if (own)
        name = "Вы";
    else if (contact)
        name = groupContactTitle(contact->displayName, contact->nickname);
    else
        name = "Участник";

    QString status;
    if (!own) {
        const bool connected = m_session->connected.count(key) > 0;
        const auto *member = memberOf(*m_session, key);
        // Being connected outweighs the member status: someone still listed as "invited" but
        // already connected gets the security code text.
        if (connected)
            status = m_session->verified.count(key) ? QStringLiteral("Код безопасности сверен")
                                                    : QStringLiteral("Код безопасности не сверен");
        else if (member && member->status == "invited")
            status = QStringLiteral("Приглашён");
        else
            status = QStringLiteral("Подключение…");
    }

    const auto found = m_streams.find(key);
    const auto stream = found != m_streams.end() ? found->second : nullptr;
    const bool running
        = m_session->phase != CallPhase::incoming && m_session->phase != CallPhase::ended;
    // The own picture also needs the camera flag, so a local stream that still exists with the
    // camera off is not drawn. A remote picture needs just its stream and a running call.
    const bool showVideo = stream && running && (!own || m_session->camera);

    std::string nickname;
    std::string displayName;
    std::string avatarId;
    if (own) {
        const auto profile = m_context->own();
        nickname = profile.nickname;
        displayName = profile.displayName.value_or("");
        avatarId = profile.avatarId.value_or("");
    } else {
        // For someone outside the contacts, the session's name stands in as the nickname.
        nickname = contact ? contact->nickname : sessionName.value_or("");
        displayName = contact ? contact->displayName.value_or("") : "";
        avatarId = contact ? contact->avatarId.value_or("") : "";
    }

    return QVariantMap {{"id", id}, {"own", own}, {"name", QString::fromStdString(name)},
        {"status", status}, {"showVideo", showVideo},
        {"stream", QVariant::fromValue<QObject *>(showVideo ? stream.get() : nullptr)},
        {"mirror", own && showVideo && m_port->mirror()},
        {"videoKey", id + QLatin1Char('-') + streamKey(stream)},
        {"nickname", QString::fromStdString(nickname)},
        {"displayName", QString::fromStdString(displayName)},
        {"avatarId", QString::fromStdString(avatarId)}};
}

// Two tiles in 400 by 800 get 1 column; a third tile, or a width of 500, makes it 2.
int GroupCallOverlayModel::columns(int count, qreal width, qreal height)
{
    return count > 2 || width >= 500 || height <= width ? 2 : 1;
}

qreal GroupCallOverlayModel::tileHeight(int count, int columns, qreal height)
{
    // Division rounded up: 3 tiles in 2 columns give (3 + 2 - 1) / 2 = 2 rows, and a height of 610
    // then gives (610 - 10) / 2 = 300 each. The lower bounds of 1 keep the divisor above zero and
    // give an empty grid one row.
    const int rows = (std::max(count, 1) + std::max(columns, 1) - 1) / std::max(columns, 1);
    return std::max<qreal>(1, (height - 10 * (rows - 1)) / rows);
}

void GroupCallOverlayModel::openInvitePanel()
{
    if (!canAdd() || m_invitePanelOpen)
        return;
    // Reset before the panel is shown, so it opens without the previous error, and an answer still
    // on its way to the earlier panel is dropped.
    m_invite.reset();
    m_invitePanelOpen = true;
    emit changed();
}

void GroupCallOverlayModel::closeInvitePanel()
{
    // An invitation answered after the panel was closed by hand still raises closeRequested(); it
    // ends here without a signal.
    if (!m_invitePanelOpen)
        return;
    m_invitePanelOpen = false;
    emit changed();
}

} // namespace calls
