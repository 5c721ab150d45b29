// GroupCallsApi against the stand-in server: what each group-call operation sends (decline,
// join and leave send no body at all) and how the one answer record reads, the roster as a
// member sees it after an addition, and the refusal flags.
#include "api/operations/group_calls_api.h"
#include "calls_fixture.h"

using namespace api;
using namespace api::test;

namespace {

// Adds the group-call pieces to the calls fixture: the operations under test, builders for
// requests, and the JSON the server should have seen for them. Requests and expected JSON are made
// by separate helpers, so a wrong member name in a record is not repeated in the expectation.
class GroupCallsApiTest : public CallsTest
{
protected:
    // Returns a new GroupCallsApi on each call, over the fixture's client and the standard
    // serializers. A test takes one at its start and uses it for all accounts, since the caller's
    // credentials are passed with each operation.
    GroupCallsApi groups() const { return GroupCallsApi(client(), standardSerializers()); }

    // Pairs the recipient's account id with an offer meant for that recipient. The tests give each
    // recipient a distinct offer text where they check who receives which.
    static GroupCallInvitation invitation(const TestAccount &to, const std::string &offer)
    {
        return make<GroupCallInvitation>([&](GroupCallInvitationBuilder &b) {
            b.set(&GroupCallInvitation::accountId, to.id).set(&GroupCallInvitation::offer, offer);
        });
    }

    // The host is not a parameter because the request does not carry it; the server takes it from
    // the credentials, as the hostId check in the first test shows.
    static CreateGroupCallRequest create(
        const std::string &groupId, std::vector<GroupCallInvitation> invitations)
    {
        return make<CreateGroupCallRequest>([&](CreateGroupCallRequestBuilder &b) {
            b.set(&CreateGroupCallRequest::groupId, groupId)
                .set(&CreateGroupCallRequest::invitations, std::move(invitations));
        });
    }

    // The JSON counterpart of invitation(): the same account and offer give the object expected in
    // the request body.
    static QJsonObject invitationJson(const TestAccount &to, const char *offer)
    {
        return {{"accountId", str(to.id)}, {"offer", offer}};
    }

    // Finds a member by account id, so the checks do not depend on the order of the roster. A
    // missing member gives "(absent)", which makes the comparison fail with a readable value.
    static std::string statusOf(const GroupCallState &state, const TestAccount &who)
    {
        for (const auto &m : state.members) {
            if (m.accountId == who.id)
                return m.status;
        }
        return "(absent)";
    }
};

// One group call is followed from creation to leaving, with the host, bob, carol and dave acting
// in turn. Each operation is checked from both ends: the answer as the client reads it, and the
// method, path, body and caller's secret as the server saw them.
TEST_F(GroupCallsApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto people = circle({"host", "bob", "carol", "dave"});
    const auto &host = people[0];
    const auto &bob = people[1];
    const auto &carol = people[2];
    const auto &dave = people[3];
    const auto api = groups();
    // The client chooses both ids. That lets later cases build their paths from groupId, and lets
    // carol's view be matched with the updateId that bob sent.
    const auto groupId = newUuid();
    const auto updateId = newUuid();
    // Gives a path below this group; an empty suffix gives the path of the group itself.
    const auto at = [&](const std::string &suffix) {
        return str("/api/v1/calls/groups/" + groupId + suffix);
    };
    // Expected body of the GET requests and also of the join, decline and leave posts, which
    // differ from an empty JSON object by having no body at all.
    const auto noBody = QJsonValue::Null;

    // The cases share the server's state and depend on their order: bob can see an incoming call
    // because the host created it, invites after joining, and carol's view contains the addition
    // he made. Moving or removing one changes what the later ones find.
    const std::vector<OperationCase> cases = {
        {"createGroupCall",
            [&] {
                const auto r = answer(api.createGroupCall(
                    create(groupId, {invitation(bob, "inv-bob"), invitation(carol, "inv-carol")}),
                    host.auth()));
                // call is optional and has to be checked before it is dereferenced. A failed
                // ASSERT returns from this lambda, so the lines below are not reached with an
                // unset call.
                ASSERT_TRUE(r.ok && r.call);
                EXPECT_EQ(r.call->groupId, groupId);
                EXPECT_EQ(r.call->hostId, host.id);
                EXPECT_EQ(statusOf(*r.call, host), "joined");
                EXPECT_EQ(statusOf(*r.call, bob), "invited");
                // A new call has a list of updates that is present and empty; an unset list would
                // not compare equal to an empty vector.
                EXPECT_EQ(r.call->updates, std::vector<GroupCallRosterUpdate> {});
            },
            [&] {
                return Seen {"POST", "/api/v1/calls/groups", {},
                    QJsonObject {{"groupId", str(groupId)},
                        {"invitations",
                            QJsonArray {invitationJson(bob, "inv-bob"),
                                invitationJson(carol, "inv-carol")}}},
                    host.secret};
            }},
        {"getIncomingGroupCall",
            [&] {
                // No group id is passed: the caller's credentials decide which call is found. bob
                // gets his own "inv-bob" and not carol's offer.
                const auto r = answer(api.getIncomingGroupCall(bob.auth()));
                ASSERT_TRUE(r.call);
                EXPECT_EQ(r.call->invitation, "inv-bob");
                EXPECT_EQ(r.call->inviterId, host.id);
                EXPECT_EQ(r.call->invitationRevision, 0);
            },
            [&] {
                return Seen {"GET", "/api/v1/calls/groups/incoming", {}, noBody, bob.secret};
            }},
        {"joinGroupCall sends no body",
            [&] {
                const auto r = answer(api.joinGroupCall(groupId, bob.auth()));
                ASSERT_TRUE(r.call);
                EXPECT_EQ(statusOf(*r.call, bob), "joined");
            },
            [&] {
                return Seen {"POST", at("/join"), {}, noBody, bob.secret};
            }},
        {"inviteGroupCallParticipant",
            [&] {
                // bob is a joined member and not the host, so this also shows that adding someone
                // is not reserved to the host. expectedRevision 0 is the revision of the new call,
                // and the accepted addition raises it to 1.
                const auto r = answer(api.inviteGroupCallParticipant(groupId,
                    make<InviteGroupCallRequest>([&](InviteGroupCallRequestBuilder &b) {
                        b.set(&InviteGroupCallRequest::updateId, updateId)
                            .set(&InviteGroupCallRequest::expectedRevision, std::int64_t {0})
                            .set(&InviteGroupCallRequest::peerId, dave.id);
                        // One envelope for each participant other than the sender, the newcomer
                        // included: host, carol and dave, but not bob. carol has not joined yet
                        // and still needs hers.
                        b.list(&InviteGroupCallRequest::envelopes) = {invitation(host, "add-host"),
                            invitation(carol, "add-carol"), invitation(dave, "add-dave")};
                    }),
                    bob.auth()));
                ASSERT_TRUE(r.call);
                EXPECT_EQ(r.call->revision, 1);
            },
            [&] {
                return Seen {"POST", at("/invite"), {},
                    QJsonObject {{"updateId", str(updateId)}, {"expectedRevision", 0},
                        {"peerId", str(dave.id)},
                        {"envelopes",
                            QJsonArray {invitationJson(host, "add-host"),
                                invitationJson(carol, "add-carol"),
                                invitationJson(dave, "add-dave")}}},
                    bob.secret};
            }},
        {"getGroupCall shows a member the additions to verify",
            [&] {
                // carol's view holds the one addition with its author, the new peer and revision
                // 1. The offer is "add-carol", her own envelope out of the three bob sent.
                const auto r = answer(api.getGroupCall(groupId, carol.auth()));
                ASSERT_TRUE(r.call && r.call->updates);
                ASSERT_EQ(r.call->updates->size(), 1u);
                const auto &update = r.call->updates->front();
                EXPECT_EQ(update.updateId, updateId);
                EXPECT_EQ(update.revision, 1);
                EXPECT_EQ(update.inviterId, bob.id);
                EXPECT_EQ(update.peerId, dave.id);
                EXPECT_EQ(update.offer, "add-carol");
            },
            [&] {
                return Seen {"GET", at(""), {}, noBody, carol.secret};
            }},
        {"declineGroupCall sends no body",
            [&] {
                // Success without a call record: declining reports ok alone, so call must be
                // unset. Leaving answers in the same way.
                const auto r = answer(api.declineGroupCall(groupId, dave.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_FALSE(r.call);
            },
            [&] {
                return Seen {"POST", at("/decline"), {}, noBody, dave.secret};
            }},
        {"leaveGroupCall sends no body",
            [&] {
                const auto r = answer(api.leaveGroupCall(groupId, bob.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_FALSE(r.call);
            },
            [&] {
                return Seen {"POST", at("/leave"), {}, noBody, bob.secret};
            }},
    };
    run(cases);
}

// Each refusal is read from the error flags of an ordinary answer, and the whole set of true flags
// is compared, so an extra flag fails a case just as a missing one does.
TEST_F(GroupCallsApiTest, RefusalsArriveAsFlags)
{
    const auto people = circle({"host", "bob", "carol", "dave", "erin"});
    const auto &host = people[0];
    const auto &bob = people[1];
    const auto &carol = people[2];
    const auto &dave = people[3];
    const auto &erin = people[4];
    // Signed up outside the circle, which is what makes inviting this account fail while the
    // circle's members can be invited.
    const auto stranger = signUp("stranger");
    const auto api = groups();
    // Shared by the cases that work on the one call that gets created. Creation attempts that test
    // another rule use a fresh id, so they do not run into "conflict".
    const auto groupId = newUuid();
    using Flags = std::vector<std::string>;
    // The peer to add is erin in each use, under a new update id. The request is filled by
    // position: update id, expected revision, peer, envelopes.
    const auto invite = [&](const TestAccount &by, std::int64_t revision,
                            std::vector<GroupCallInvitation> envelopes) {
        return trueFlags(
            answer(api.inviteGroupCallParticipant(groupId,
                       InviteGroupCallRequest {newUuid(), revision, erin.id, std::move(envelopes)},
                       by.auth()))
                .errors);
    };

    // The flags are computed by functions so that nothing is sent until the loop below reaches a
    // case. The table order matters, because later cases rely on the call made in the third one
    // and on the declines that follow.
    const struct
    {
        const char *why;
        std::function<Flags()> flags;
        Flags expected;
    } cases[] = {
        {"inviting a stranger",
            [&] {
                return trueFlags(
                    answer(api.createGroupCall(
                               create(newUuid(), {invitation(stranger, "i")}), host.auth()))
                        .errors);
            },
            {"mutualContactsRequired"}},
        {"five participants",
            [&] {
                // Four invitations and the host make five, one too many. This has to come before
                // the accepted call, after which the host would be refused as busy.
                return trueFlags(answer(
                    api.createGroupCall(create(newUuid(),
                                            {invitation(bob, "i"), invitation(carol, "i"),
                                                invitation(dave, "i"), invitation(erin, "i")}),
                        host.auth()))
                                     .errors);
            },
            {"full"}},
        {"four participants are taken",
            [&] {
                // Three invitations and the host make four, the largest number accepted. The call
                // stays open and is the subject of the cases below.
                const auto r = answer(api.createGroupCall(
                    create(groupId,
                        {invitation(bob, "i"), invitation(carol, "i"), invitation(dave, "i")}),
                    host.auth()));
                EXPECT_TRUE(r.ok);
                return trueFlags(r.errors);
            },
            {}},
        {"the same group id again",
            [&] {
                // The host is already in this call, yet the expected flag is "conflict" alone: a
                // repeated id is reported ahead of "busy". The next case uses a new id and gets
                // "busy".
                return trueFlags(answer(
                    api.createGroupCall(create(groupId, {invitation(bob, "i")}), host.auth()))
                                     .errors);
            },
            {"conflict"}},
        {"a host who is in a call",
            [&] {
                return trueFlags(answer(
                    api.createGroupCall(create(newUuid(), {invitation(erin, "i")}), host.auth()))
                                     .errors);
            },
            {"busy"}},
        {"a stranger joining",
            [&] { return trueFlags(answer(api.joinGroupCall(groupId, stranger.auth())).errors); },
            {"notFound"}},
        {"adding a fifth participant",
            [&] {
                // The revision is the current 0 and everyone concerned has an envelope, so the
                // full roster of four is the reason left for refusing.
                return invite(host, 0,
                    {invitation(bob, "a"), invitation(carol, "a"), invitation(dave, "a"),
                        invitation(erin, "a")});
            },
            {"full"}},
        {"adding at a stale revision",
            [&] {
                // dave's decline frees a place. erin would now be the fourth participant, so
                // "full" no longer applies and the wrong revision 3 is what gets refused.
                EXPECT_TRUE(answer(api.declineGroupCall(groupId, dave.auth())).ok);
                return invite(
                    host, 3, {invitation(bob, "a"), invitation(carol, "a"), invitation(erin, "a")});
            },
            {"conflict"}},
        {"leaving an ended group call",
            [&] {
                // dave declined in the case before, so after bob and carol the host is alone and
                // the call is over. Leaving it then finds no call.
                EXPECT_TRUE(answer(api.declineGroupCall(groupId, bob.auth())).ok);
                EXPECT_TRUE(answer(api.declineGroupCall(groupId, carol.auth())).ok);
                return trueFlags(answer(api.leaveGroupCall(groupId, host.auth())).errors);
            },
            {"notFound"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.flags(), c.expected);
    }
}

// The server's answer is replaced by a prepared one to see how strictly the call record is read. A
// fault deep inside a link or member must fail the whole answer and not yield a partly filled
// call.
TEST_F(GroupCallsApiTest, AnAnswerWithABadLinkOrMemberIsRefusedWhole)
{
    const auto host = signUp("host");
    const auto api = groups();
    const auto groupId = newUuid();
    // Puts the given members behind a groupId and hostId, which are enough for a call to read.
    // `more` must not be empty, because a comma already stands before it.
    const auto stateWith = [&](const char *more) {
        return json((R"({"ok":true,"call":{"groupId":"g","hostId":"h",)" + std::string(more) + "}}")
                        .c_str());
    };
    // "a complete link" differs from the first case just by its offer, which shows that the
    // missing offer alone causes that refusal.
    const struct
    {
        const char *why;
        QJsonValue body;
        bool reads;
    } cases[] = {
        {"a link without its offer",
            stateWith(R"("links":[{"linkId":"l","callerId":"a","calleeId":"b"}])"), false},
        {"a member without status", stateWith(R"("members":[{"accountId":"a"}])"), false},
        {"a media epoch as text", stateWith(R"("mediaEpoch":"1")"), false},
        {"a complete link",
            stateWith(R"("links":[{"linkId":"l","callerId":"a","calleeId":"b",)"
                      R"("offer":"o"}])"),
            true},
        {"only ok, false", json(R"({"ok":false})"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The path is given as a pattern with {groupId} left in it, not with the id used below.
        // The status is 200, so a failure comes from reading the body and not from the status.
        server().answerNext("GET", "/api/v1/calls/groups/{groupId}", 200, c.body);
        // No call with this id was created; the prepared answer takes the place of a real one.
        const auto outcome = settle(api.getGroupCall(groupId, host.auth()));
        EXPECT_EQ(outcome.succeeded(), c.reads);
        if (!c.reads) {
            const auto failure = outcome.failure<core::HttpFailure>();
            ASSERT_TRUE(failure);
            // A body that cannot be read is reported as an HttpFailure of kind Other, although the
            // request itself was answered with 200.
            EXPECT_EQ(failure->kind(), core::HttpFailureKind::Other);
        }
    }
}

} // namespace
