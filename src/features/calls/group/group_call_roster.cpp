/*
 * Builds, checks, seals and opens the participant list of a group call. Revision 0 is sealed in
 * the host's name as an invitation; each addition makes a new roster one revision higher, sealed
 * in the inviter's name together with the list before it. Every roster passes the constructor,
 * which sorts and validates, so searches and comparisons can rely on the order. Opening a box
 * reads its JSON strictly and then compares the contents with the ids the caller was given, since
 * the text inside must describe the very call and change that was announced.
 */
#include "features/calls/group/group_call_roster.h"

#include "core/id/uuid.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/sealed_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace calls {
namespace {

using Json = nlohmann::ordered_json;

const char *const kInvalid = "Некорректный состав группового звонка.";
const char *const kBrokenInvitation = "Приглашение в групповой звонок повреждено.";
const char *const kUnconfirmed = "Изменение состава группового звонка не подтверждено.";
// The purpose is written into each box and checked on opening, so an invitation cannot be read as
// an addition or the reverse.
const char *const kInvitationPurpose = "vesk/group-invitation/v1";
const char *const kAdditionPurpose = "vesk/group-add/v1";

// Far above what 32 participants need; a longer box is not opened at all.
constexpr std::size_t kMaxBox = 32 * 1024;

// Five minutes for a device that holds no roster yet, six hours for a member, whose held roster is
// also compared with the one the box builds on.
constexpr std::chrono::seconds kNewcomerMaxAge {300};
constexpr std::chrono::seconds kMemberMaxAge {21600};

// Participants are compared, sorted and joined as text, and every device writes them into the
// same sealed descriptions: only the lower-case form keeps one account one text.
bool lowerCaseId(const std::string &text)
{
    // Without a canonical form the empty optional equals no text, so a malformed id is refused as
    // well.
    return core::canonicalUuidText(text) == text;
}

std::string joined(const std::vector<std::string> &ids)
{
    std::string out;
    for (const auto &id : ids) {
        if (!out.empty())
            out += ',';
        out += id;
    }
    return out;
}

Json idList(const std::vector<std::string> &ids)
{
    Json list = Json::array();
    for (const auto &id : ids)
        list.push_back(id);
    return list;
}

// Strict readers of a description: exact types, or a throw the caller turns into its message.
struct Reader
{
    // Held by reference: the reader and the texts it hands out are valid only while the parsed
    // object lives.
    const Json &object;

    const std::string &text(const char *name) const
    {
        // A missing member or another type throws; a number is never converted to text.
        return object.at(name).get_ref<const std::string &>();
    }
    std::vector<std::string> ids(const char *name) const
    {
        // The size is checked before anything is copied, so an oversized list costs no allocation
        // here.
        const auto &list = object.at(name);
        if (!list.is_array() || list.size() > GroupCallRoster::kMaxParticipants)
            throw std::invalid_argument("not a participant list");
        std::vector<std::string> out;
        for (const auto &item : list)
            out.push_back(item.get_ref<const std::string &>());
        return out;
    }
    bool flag(const char *name) const { return object.at(name).get_ref<const bool &>(); }
    std::int64_t number(const char *name) const
    {
        const auto &value = object.at(name);
        // 1 passes, while 1.0 is a floating-point value to the library and is refused.
        if (!value.is_number_integer())
            throw std::invalid_argument("not an integer");
        return value.get<std::int64_t>();
    }
};

// The description with exactly these members, however its sender wrote the text.
Json description(const std::string &text, std::initializer_list<const char *> names)
{
    // An extra member is refused just like a missing one.
    auto object = parseSealedJson(text);
    if (!hasExactly(object, names))
        throw std::invalid_argument("not the description's members");
    return object;
}

} // namespace

GroupCallRoster::GroupCallRoster(std::string groupId, std::string hostId,
    std::vector<std::string> participants, bool video, std::int64_t revision)
    : m_groupId(std::move(groupId))
    , m_hostId(std::move(hostId))
    , m_participants(std::move(participants))
    , m_video(video)
    , m_revision(revision)
{
    // Sorting comes first because the duplicate check and the binary searches need it: c, a, c
    // becomes a, c, c, and the equal neighbours are found.
    std::sort(m_participants.begin(), m_participants.end());
    const auto limit = m_revision == 0 ? kMaxInvited : kMaxParticipants;
    // The host counts as a participant, so the smallest roster is the host and one other. Since
    // the host must be on the list, its id has to be in lower case too; the group id may be in
    // either case.
    const bool valid = core::isValidUuidText(m_groupId) && m_participants.size() >= 2
        && m_revision >= 0 && m_revision <= kMaxRevision && m_participants.size() <= limit
        && std::adjacent_find(m_participants.begin(), m_participants.end()) == m_participants.end()
        && std::binary_search(m_participants.begin(), m_participants.end(), m_hostId)
        && std::all_of(m_participants.begin(), m_participants.end(),
            [](const std::string &id) { return lowerCaseId(id); });
    if (!valid)
        throw CallFailure(kInvalid);
}

bool GroupCallRoster::contains(const std::string &accountId) const
{
    // Every participant is written in lower case; the server may write the same account otherwise.
    const auto id = core::canonicalUuidText(accountId);
    // A text without a canonical form is searched as it stands and matches nobody, because each
    // participant is its own canonical form.
    return std::binary_search(m_participants.begin(), m_participants.end(), id.value_or(accountId));
}

// Both lists were sorted on construction, so the order in which they were given does not matter.
bool GroupCallRoster::sameAs(const GroupCallRoster &other) const
{
    // A roster made from a room (a moved call) names the call as the server wrote it.
    return core::sameUuidText(m_groupId, other.m_groupId) && m_hostId == other.m_hostId
        && m_video == other.m_video && m_revision == other.m_revision
        && joined(m_participants) == joined(other.m_participants);
}

// Leaves this roster as it is. Adding b to a, c at revision 0 gives a, b, c at revision 1. The
// newcomer's id must already be in lower case, or the constructor refuses the new roster.
GroupCallRoster GroupCallRoster::adding(const std::string &newcomerId) const
{
    if (contains(newcomerId))
        throw CallFailure("Этот участник уже был приглашён.");
    auto participants = m_participants;
    participants.push_back(newcomerId);
    return GroupCallRoster(m_groupId, m_hostId, std::move(participants), m_video, m_revision + 1);
}

std::string GroupCallRoster::plaintext() const
{
    Json object = Json::object();
    object["purpose"] = kInvitationPurpose;
    object["groupId"] = m_groupId;
    object["hostId"] = m_hostId;
    object["participants"] = idList(m_participants);
    object["video"] = m_video;
    // openInvitation accepts exactly the five members above, so writing a revision of 0 would make
    // the invitation unreadable.
    if (m_revision != 0)
        object["revision"] = m_revision;
    return object.dump();
}

EncryptedGroupPayload GroupCallRoster::sealInvitation(const CallCrypto &crypto,
    ByteSpan hostIdentity, const std::string &participantId, ByteSpan participantPublic) const
{
    if (m_revision != 0)
        throw CallFailure("Для изменения состава требуется отдельное приглашение.");
    if (participantId == m_hostId || !contains(participantId))
        throw CallFailure(kInvalid);
    // openInvitation passes the group, recipient and host ids in this same order; for an addition
    // the update id takes the group id's place.
    auto sealed = crypto.offer(
        m_groupId, participantId, m_hostId, hostIdentity, participantPublic, plaintext());
    return {std::move(sealed.text)};
}

GroupCallRoster GroupCallRoster::openInvitation(const CallCrypto &crypto, const std::string &ownId,
    const std::string &box, const std::string &groupId, const std::string &hostId,
    ByteSpan ownIdentity, ByteSpan hostPublic)
{
    if (box.size() > kMaxBox)
        throw CallFailure(kBrokenInvitation);
    // Outside the try block, so a failure to open the box keeps its own error; only bad contents
    // are reported as a broken invitation.
    const auto opened = crypto.openOffer(groupId, ownId, hostId, ownIdentity, box, hostPublic);
    try {
        const auto object
            = description(opened.sdp, {"purpose", "groupId", "hostId", "participants", "video"});
        const Reader read {object};
        if (read.text("purpose") != kInvitationPurpose)
            throw std::invalid_argument("purpose");
        GroupCallRoster roster(read.text("groupId"), read.text("hostId"), read.ids("participants"),
            read.flag("video"));
        // The sealed ids must name the announced call and host, and this account must be on the
        // list, before the roster is handed out.
        if (!core::sameUuidText(roster.groupId(), groupId)
            || !core::sameUuidText(roster.hostId(), hostId) || !roster.contains(ownId))
            throw std::invalid_argument("another call");
        return roster;
    } catch (const std::exception &) {
        throw CallFailure(kBrokenInvitation);
    }
}

std::string GroupCallRoster::additionPlaintext(const GroupCallRoster &base,
    const std::string &inviterId, const std::string &peerId, const std::string &updateId) const
{
    Json object = Json::object();
    object["purpose"] = kAdditionPurpose;
    object["groupId"] = m_groupId;
    object["hostId"] = m_hostId;
    object["previousParticipants"] = idList(base.m_participants);
    object["participants"] = idList(m_participants);
    object["video"] = m_video;
    object["revision"] = m_revision;
    object["peerId"] = peerId;
    object["inviterId"] = inviterId;
    object["updateId"] = updateId;
    return object.dump();
}

// Called on the new roster, with base as the one before it; each call makes the box of one
// recipient.
EncryptedGroupPayload GroupCallRoster::sealAddition(const CallCrypto &crypto, ByteSpan ownIdentity,
    const std::string &inviterId, const std::string &peerId, const GroupCallRoster &base,
    const std::string &recipientId, ByteSpan recipientPublic, const std::string &updateId) const
{
    // The same check runs in openAddition, so a change that recipients would refuse is stopped
    // before it is sealed.
    checkAddition(base, inviterId, peerId);
    // The box tells the whole roster: only its members (the newcomer included) get one.
    if (core::sameUuidText(recipientId, inviterId) || !contains(recipientId)
        || !core::isValidUuidText(updateId))
        throw CallFailure(kUnconfirmed);
    auto sealed = crypto.offer(updateId, recipientId, inviterId, ownIdentity, recipientPublic,
        additionPlaintext(base, inviterId, peerId, updateId));
    return {std::move(sealed.text)};
}

// Serves two kinds of reader: a member passes the roster it holds as expectedPrevious, a newcomer
// passes none. The choice sets both the age limit and the last check.
GroupCallRoster GroupCallRoster::openAddition(const CallCrypto &crypto, const std::string &ownId,
    const std::string &box, const std::string &groupId, ByteSpan ownIdentity,
    const std::string &inviterId, const std::string &peerId, ByteSpan inviterPublic,
    std::int64_t revision, const std::string &updateId,
    const std::optional<GroupCallRoster> &expectedPrevious)
{
    if (box.size() > kMaxBox)
        throw CallFailure(kUnconfirmed);
    const auto maxAge = expectedPrevious ? kMemberMaxAge : kNewcomerMaxAge;
    const auto opened
        = crypto.openOffer(updateId, ownId, inviterId, ownIdentity, box, inviterPublic, maxAge);
    try {
        const auto object = description(opened.sdp,
            {"purpose", "groupId", "hostId", "previousParticipants", "participants", "video",
                "revision", "peerId", "inviterId", "updateId"});
        const Reader read {object};
        // The server's ids name the same ones in either case; the rosters keep the sealed text.
        const auto &sealedGroup = read.text("groupId");
        const auto &sealedInviter = read.text("inviterId");
        const auto &sealedPeer = read.text("peerId");
        if (read.text("purpose") != kAdditionPurpose || !core::sameUuidText(sealedGroup, groupId)
            || !core::sameUuidText(read.text("updateId"), updateId)
            || read.number("revision") != revision || !core::sameUuidText(sealedInviter, inviterId)
            || !core::sameUuidText(sealedPeer, peerId))
            throw std::invalid_argument("another addition");
        const auto &hostId = read.text("hostId");
        const bool video = read.flag("video");
        // The previous roster is rebuilt one revision lower and fully validated. For revision 1 it
        // is held to the limit of a first invitation; for revision 0 it would be -1, which the
        // constructor refuses.
        const GroupCallRoster base(
            sealedGroup, hostId, read.ids("previousParticipants"), video, revision - 1);
        GroupCallRoster next(sealedGroup, hostId, read.ids("participants"), video, revision);
        next.checkAddition(base, sealedInviter, sealedPeer);
        if (!next.contains(ownId))
            throw std::invalid_argument("not for this account");
        // A member accepts only a change built on the roster it holds: at revision 3 it takes 4,
        // but not 5, whose base is 4. A newcomer accepts only a change that adds itself.
        if (expectedPrevious ? !base.sameAs(*expectedPrevious)
                             : !core::sameUuidText(sealedPeer, ownId))
            throw std::invalid_argument("not on the roster held");
        return next;
    } catch (const std::exception &) {
        throw CallFailure(kUnconfirmed);
    }
}

// The new list must be the base plus exactly the peer, one revision on, with group, host and video
// kept. Base a, c at revision 2 with peer b allows only a, b, c at revision 3; a removal or a
// second newcomer fails.
void GroupCallRoster::checkAddition(
    const GroupCallRoster &base, const std::string &inviterId, const std::string &peerId) const
{
    auto expected = base.m_participants;
    expected.push_back(peerId);
    // joined() depends on the order, and the peer was appended at the end, so the list is sorted
    // again before comparing.
    std::sort(expected.begin(), expected.end());
    // The inviter must be on the base list, so a newcomer cannot be the one who adds itself.
    const bool valid = joined(expected) == joined(m_participants)
        && core::sameUuidText(m_groupId, base.m_groupId) && m_hostId == base.m_hostId
        && m_video == base.m_video && m_revision == base.m_revision + 1 && base.contains(inviterId)
        && !base.contains(peerId);
    if (!valid)
        throw CallFailure(kUnconfirmed);
}

} // namespace calls
