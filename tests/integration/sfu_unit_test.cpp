// The stand-in media unit against scripted webrtcbin clients, with tickets from the stand-in API
// server: media passes and key-frame requests travel back while the unit decodes only what is
// not sealed; refused tickets and the fault switches reach the client as the protocol says; a
// dropped socket resumes its session, and one that does not resume leaves the call on the server.
#include "sfu_test_client.h"
#include "sfu_unit.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <signal.h>

namespace sfu::test {
namespace {

// A limit, not a fixed delay: the waits that use it end as soon as enough media has passed.
constexpr int kMediaMs = 10000;

// Gives each test its own unit, two seats in a room and the clients it connects.
class SfuUnitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip leaves the members empty, which TearDown can handle.
        if (!SfuUnit::available())
            GTEST_SKIP() << "the stand-in unit is not built";
        auto &server = StandInServer::shared();
        // The server is shared by the tests, so what an earlier one left there is cleared first.
        server.reset();
        m_unit = std::make_unique<SfuUnit>(server);
        m_seats = SfuUnit::seat(server, 2);
    }

    void TearDown() override
    {
        // The clients go while the unit still runs, and the unit after them.
        m_clients.clear();
        m_unit.reset();
    }

    // A new unit and room for the next case of a table.
    void restart()
    {
        // Destroys all clients, so pointers from joined and track ids from before must not be used
        // afterwards.
        TearDown();
        SetUp();
    }

    // Opens a socket without joining. The reference stays good while more clients are added,
    // because the vector holds pointers; it ends with TearDown or restart.
    SfuTestClient &connected(std::shared_ptr<const calls::SfuFrameKey> openKey = nullptr)
    {
        m_clients.push_back(std::make_unique<SfuTestClient>(std::move(openKey)));
        // The address the server hands out with the ticket, as a device would use it.
        EXPECT_TRUE(m_clients.back()->connect(QUrl(m_seats.front().url)));
        return *m_clients.back();
    }

    // A client of seat i in the room; its "joined" in last.
    SfuTestClient *joined(std::size_t seat,
        std::shared_ptr<const calls::SfuFrameKey> openKey = nullptr, QJsonObject *last = nullptr)
    {
        // All clients use the first seat's address; the token is what decides whose seat is taken.
        auto &client = connected(std::move(openKey));
        const auto answer = client.join(m_seats[seat].token);
        EXPECT_EQ(answer.value("type").toString(), "joined")
            << answer.value("code").toString().toStdString();
        if (last)
            *last = answer;
        return &client;
    }

    // Asks the unit anew on each call, so it can serve as a polled condition. An unknown track
    // gives an empty object, whose counts read as 0.
    QJsonObject trackStats(const QString &trackId)
    {
        for (const auto &session : m_unit->stats().value("sessions").toArray()) {
            for (const auto &track : session.toObject().value("tracks").toArray()) {
                if (track.toObject().value("trackId").toString() == trackId)
                    return track.toObject();
            }
        }
        return {};
    }

    std::unique_ptr<SfuUnit> m_unit;
    std::vector<SfuUnit::Seat> m_seats;
    // Declared last and therefore destroyed first, in the same order as TearDown.
    std::vector<std::unique_ptr<SfuTestClient>> m_clients;
};

TEST_F(SfuUnitTest, TheServerOffersTheUnitOnlyWhileItRuns)
{
    auto &server = StandInServer::shared();
    const auto available = [&] {
        return SfuUnit::api(server, "POST", "/api/v1/calls/sfu/capabilities",
            m_seats[0].deviceSecret, QJsonObject {{"supported", true}, {"peers", QJsonArray {}}})
            .value("available")
            .toBool();
    };
    EXPECT_EQ(m_seats[0].url, m_unit->url().toString());
    EXPECT_TRUE(available());
    // Noted before the reset, which destroys the object that knows it.
    const auto pid = m_unit->processId();
    m_unit.reset();
    EXPECT_FALSE(available());
    // Signal 0 delivers nothing and just checks that the process exists, so a non-zero result
    // means it is gone.
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "the unit outlived its fixture";
}

TEST_F(SfuUnitTest, MediaPassesAndOnlyClearFramesDecodeInTheUnit)
{
    // Both sides get this one key: alice seals with it and bob opens with it.
    const auto key = std::make_shared<const calls::SfuFrameKey>(
        calls::SfuFrameKey::derive(std::vector<std::uint8_t>(32, 9)));
    const struct
    {
        const char *why;
        bool sealed;
    } cases[] = {{"clear frames", false}, {"sealed frames", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // SetUp has already prepared the first case; the second needs a new unit, or its counts
        // would start from those of the first.
        if (c.sealed)
            restart();
        QJsonObject aliceJoined;
        auto *alice = joined(0, nullptr, &aliceJoined);
        EXPECT_EQ(aliceJoined.value("room").toString(), m_seats[0].room);
        EXPECT_EQ(aliceJoined.value("identity").toString(), m_seats[0].accountId);
        SfuTestClient::Publication publication;
        publication.video = true;
        if (c.sealed)
            publication.sealKey = key;
        const auto ids = alice->publish(publication);
        // An assertion, because ids[1], the video track, is used from here on; ids[0] is the
        // audio.
        ASSERT_EQ(ids.size(), 2u);
        // The first key frame is long gone when bob comes: he sees video only if his key-frame
        // request reaches alice's encoder through the unit.
        ASSERT_TRUE(alice->runUntil(
            [&] { return trackStats(ids[1]).value("packets").toInt() > 30; }, kMediaMs))
            << QJsonDocument(m_unit->stats()).toJson(QJsonDocument::Compact).toStdString();

        QJsonObject bobJoined;
        auto *bob = joined(1, c.sealed ? key : nullptr, &bobJoined);
        const auto participants = bobJoined.value("participants").toArray();
        // Bob is given the others in the room, not himself, so alice is the one entry.
        ASSERT_EQ(participants.size(), 1);
        EXPECT_EQ(participants[0].toObject().value("identity").toString(), m_seats[0].accountId);
        const auto tracks = participants[0].toObject().value("tracks").toArray();
        ASSERT_EQ(tracks.size(), 2);
        EXPECT_EQ(tracks[1].toObject().value("kind").toString(), "video");
        EXPECT_EQ(tracks[1].toObject().value("encryption").toString(), c.sealed ? "gcm" : "none");
        // The message may have come long before; waitFor also finds what is already in the inbox.
        EXPECT_FALSE(alice->waitFor("participantJoined").isEmpty());

        bob->subscribe(ids);
        EXPECT_TRUE(bob->runUntil(
            [&] {
                // Waits for both ends: bob has to decode both media, and the unit has to have seen
                // enough video frames for the ratios checked below.
                return bob->decodedAudio() > 20 && bob->decodedVideo() > 5
                    && trackStats(ids[1]).value("frames").toInt() > 10;
            },
            kMediaMs))
            << bob->decodedAudio() << " audio, " << bob->decodedVideo() << " video frames, "
            << bob->subscribeOffers() << " offers; "
            << QJsonDocument(m_unit->stats()).toJson(QJsonDocument::Compact).toStdString();
        // One snapshot for all the video counts, so that they belong to the same moment while
        // frames keep coming.
        const auto video = trackStats(ids[1]);
        const auto frames = video.value("frames").toInt();
        const auto unsealed = video.value("unsealed").toInt();
        const auto decoded = video.value("decoded").toInt();
        // Clear or sealed, the request travels beside the media, so the unit sees it in both
        // cases.
        EXPECT_GT(video.value("keyFrameRequests").toInt(), 0);
        if (c.sealed) {
            // Every frame carries the seal and none reaches the unit's decoders.
            for (const auto &track : {video, trackStats(ids[0])}) {
                EXPECT_EQ(track.value("unsealed").toInt(), 0);
                EXPECT_EQ(track.value("decoded").toInt(), 0);
            }
        } else {
            // A clear frame ends like a sealed one by chance once in some 500 frames.
            EXPECT_GE(unsealed, frames - 2 - frames / 50);
            // The tolerances add up along the way: of 100 frames at least 96 must count as
            // unsealed (100 - 2 - 2); with exactly 96, at least 94 must be decoded and, with
            // exactly 94, at least 92 become pictures.
            EXPECT_GE(decoded, unsealed - 2); // one may be in the decoder still
            EXPECT_GE(video.value("pictures").toInt(), decoded - 2);
            EXPECT_GT(trackStats(ids[0]).value("decoded").toInt(), 20);
        }
    }
}

TEST_F(SfuUnitTest, RefusalsComeAsErrorsAndCloseTheSocket)
{
    auto forged = m_seats[0].token;
    // Changes one character and keeps the length. An 'A' turns into 'B' and anything else into
    // 'A', so the token is sure to differ.
    forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
    const struct
    {
        const char *why;
        QJsonObject faults;
        // What the case does on an open socket that has not joined; it returns the unit's reply.
        std::function<QJsonObject(SfuTestClient &)> act;
        const char *code;
    } cases[] = {
        {"a forged ticket", {}, [&](auto &c) { return c.join(forged); }, "unauthorized"},
        {"the unit refuses tickets", {{"refuseTickets", true}},
            [&](auto &c) { return c.join(m_seats[0].token); }, "unauthorized"},
        {"another protocol", {}, [&](auto &c) { return c.join(m_seats[0].token, {}, 2); },
            "unsupportedProtocol"},
        {"a resume of no session", {},
            [&](auto &c) { return c.join(m_seats[0].token, "no-such-session"); }, "resumeRefused"},
        {"a message before join", {},
            [&](auto &c) {
                // subscribe itself returns nothing, so the reply is fetched from the inbox.
                c.subscribe({"t1"});
                return c.waitFor("error");
            },
            "notJoined"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The cases share one unit, so the switch set by an earlier case is turned off before this
        // case's own faults go in.
        m_unit->setFaults({{"refuseTickets", false}});
        m_unit->setFaults(c.faults);
        auto &client = connected();
        const auto answer = c.act(client);
        EXPECT_EQ(answer.value("type").toString(), "error");
        EXPECT_EQ(answer.value("code").toString(), c.code);
        EXPECT_TRUE(client.waitForClose());
        // The refusals share this close code, from the range that WebSocket leaves to
        // applications; the reason is in the error message before it.
        EXPECT_EQ(client.closeCode(), 4000);
    }
}

TEST_F(SfuUnitTest, FaultSwitchesMisleadTheClientAsAsked)
{
    const struct
    {
        const char *why;
        QJsonObject faults;
        // The member of "joined" that the fault falsifies.
        const char *member;
    } cases[] = {
        {"another room", {{"wrongRoom", true}}, "room"},
        {"another identity", {{"wrongIdentity", true}}, "identity"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Both switches are cleared, so each case misleads in one member alone.
        m_unit->setFaults({{"wrongRoom", false}, {"wrongIdentity", false}});
        m_unit->setFaults(c.faults);
        QJsonObject answer;
        // The join itself still succeeds; joined checks that, and the false value is in the
        // answer.
        auto *client = joined(0, nullptr, &answer);
        const auto truth = QString(c.member) == "room" ? m_seats[0].room : m_seats[0].accountId;
        // A missing member would also differ from the truth, so it has to be present first.
        EXPECT_FALSE(answer.value(c.member).toString().isEmpty());
        EXPECT_NE(answer.value(c.member).toString(), truth);
        // Both cases join with the same seat, so this client is gone before the next one comes.
        client->send({{"type", "leave"}});
        EXPECT_TRUE(client->waitForClose());
    }
}

TEST_F(SfuUnitTest, ADroppedSocketResumesItsSession)
{
    auto *alice = joined(0);
    // A default Publication is audio alone, hence the one id.
    const auto ids = alice->publish({});
    ASSERT_EQ(ids.size(), 1u);
    QJsonObject bobJoined;
    auto *bob = joined(1, nullptr, &bobJoined);
    // Kept for the second join, where it names the session to resume.
    const auto session = bobJoined.value("session").toString();
    bob->subscribe(ids);
    ASSERT_TRUE(bob->runUntil([&] { return bob->decodedAudio() > 10; }, kMediaMs));

    // Exactly one socket is cut, found by bob's identity.
    EXPECT_EQ(m_unit->control({{"op", "dropSocket"}, {"identity", m_seats[1].accountId}})
                  .value("dropped")
                  .toInt(),
        1);
    ASSERT_TRUE(bob->waitForClose());
    // The track comes back announced in clear: the client must not take it.
    m_unit->setFaults({{"clearTracks", true}});
    // The old connections do not survive the resume. This also sets the decoded counts back to
    // zero, so the audio counted further down has come over the new ones.
    bob->dropMedia();
    ASSERT_TRUE(bob->connect(QUrl(m_seats[1].url)));
    // The same token is accepted again here because it comes with the session's id.
    const auto resumed = bob->join(m_seats[1].token, session);
    ASSERT_EQ(resumed.value("type").toString(), "joined");
    EXPECT_TRUE(resumed.value("resumed").toBool());
    EXPECT_EQ(resumed.value("session").toString(), session);
    const auto tracks = resumed.value("participants")[0].toObject().value("tracks").toArray();
    ASSERT_EQ(tracks.size(), 1);
    EXPECT_EQ(tracks[0].toObject().value("trackId").toString(), ids[0]);
    EXPECT_EQ(tracks[0].toObject().value("encryption").toString(), "none");

    // Subscriptions start afresh on new connections.
    bob->subscribe(ids);
    // The count began again at dropMedia, so more than 10 can come from the new subscription
    // alone.
    EXPECT_TRUE(bob->runUntil([&] { return bob->decodedAudio() > 10; }, kMediaMs));
    // Looks through alice's whole inbox as well as the next 200 ms, so a notice sent during the
    // gap would be found too.
    EXPECT_TRUE(alice->waitFor("participantLeft", 200).isEmpty())
        << "a resumed session never left the room";

    // A lost network path stops the media, not the socket.
    m_unit->control({{"op", "dropIce"}, {"identity", m_seats[0].accountId}});
    // A condition that stays false makes runUntil a pause with the event loop running. These 300
    // ms let audio already under way arrive before the count is read.
    bob->runUntil([] { return false; }, 300);
    const auto before = bob->decodedAudio();
    bob->runUntil([] { return false; }, 700);
    // At opusenc's default of 20 ms a frame, flowing audio would have added about 35 in those 700
    // ms.
    EXPECT_EQ(bob->decodedAudio(), before);
    EXPECT_TRUE(alice->isOpen());
}

TEST_F(SfuUnitTest, ASessionThatDoesNotResumeLeavesTheCallOnTheServerToo)
{
    auto &server = StandInServer::shared();
    // Replaces SetUp's two seats by three, so that somebody besides the asker must be seen to
    // stay.
    m_seats = SfuUnit::seat(server, 3);
    // Shortens the wait for a resume to 1 s, well inside the 5 s limits below.
    m_unit->control({{"op", "timing"}, {"resumeGraceMs", 1000}});
    auto *alice = joined(0);
    auto *bob = joined(1);
    joined(2);
    // Asks the server, not the unit, how one member's call shows another. The string is empty when
    // the member is not listed.
    const auto statusOf = [&](const SfuUnit::Seat &asker, const SfuUnit::Seat &who) {
        const auto call = SfuUnit::api(
            server, "GET", "/api/v1/calls/groups/" + asker.groupId, asker.deviceSecret)
                              .value("call")
                              .toObject();
        for (const auto &member : call.value("members").toArray()) {
            if (member.toObject().value("accountId").toString() == who.accountId)
                return member.toObject().value("status").toString();
        }
        return QString();
    };
    // Makes sure that the later "left" is a change.
    ASSERT_EQ(statusOf(m_seats[0], m_seats[1]), "joined");

    // Bob's program dies: his socket goes and nothing comes back for it. Once his session has
    // waited its time for a resume, the room hears he left and so does the server, where he is
    // no longer joined (and so no longer busy); his ticket is spent.
    m_unit->control({{"op", "dropSocket"}, {"identity", m_seats[1].accountId}});
    ASSERT_TRUE(bob->waitForClose());
    bob->dropMedia();
    // Filtered by identity, so another member's leaving would not pass for bob's.
    const auto left = alice->waitFor("participantLeft", 5000, [&](const QJsonObject &m) {
        return m.value("identity").toString() == m_seats[1].accountId;
    });
    ASSERT_FALSE(left.isEmpty());
    // The server may learn of it later than the room does, so its answer is polled.
    EXPECT_TRUE(alice->runUntil([&] { return statusOf(m_seats[0], m_seats[1]) == "left"; }, 5000));
    EXPECT_EQ(statusOf(m_seats[0], m_seats[0]), "joined") << "the others stay";
    EXPECT_EQ(statusOf(m_seats[0], m_seats[2]), "joined");
    ASSERT_TRUE(bob->connect(QUrl(m_seats[1].url)));
    // Without a session to resume, the ticket that let him in before is refused.
    EXPECT_EQ(bob->join(m_seats[1].token).value("code").toString(), "unauthorized");
    // Alice and the third seat remain; bob's refused join has left no session behind.
    EXPECT_EQ(m_unit->stats().value("sessions").toArray().size(), 2);
}

TEST_F(SfuUnitTest, APublishersChangesReachItsSubscribers)
{
    auto *alice = joined(0);
    const auto ids = alice->publish({});
    ASSERT_EQ(ids.size(), 1u);
    auto *bob = joined(1);
    bob->subscribe(ids);
    ASSERT_TRUE(bob->runUntil([&] { return bob->decodedAudio() > 10; }, kMediaMs));
    // Measures for half a second whether audio still arrives. As a condition of runUntil it runs
    // the loop inside the loop, so the outer deadline is looked at between these half seconds.
    const auto flowing = [&] {
        const auto before = bob->decodedAudio();
        bob->runUntil([] { return false; }, 500);
        return bob->decodedAudio() > before;
    };
    // Accepts messages about this one track of alice's.
    const auto fromAlice = [&](const QJsonObject &m) {
        return m.value("identity").toString() == m_seats[0].accountId
            && m.value("trackId").toString() == ids[0];
    };

    // Muting is an announcement: alice's source goes on, nothing here unmutes it, and audio is
    // still expected to flow further down.
    alice->send({{"type", "mute"}, {"trackId", ids[0]}, {"muted", true}});
    const auto muted = bob->waitFor("trackMuted", 5000, fromAlice);
    EXPECT_TRUE(muted.value("muted").toBool());

    // Held back in the unit and let through again, without a new offer.
    bob->send({{"type", "setForwarding"}, {"trackId", ids[0]}, {"enabled", false}});
    // Lets packets already under way arrive, so that flowing does not count them.
    bob->runUntil([] { return false; }, 300);
    EXPECT_FALSE(flowing());
    bob->send({{"type", "setForwarding"}, {"trackId", ids[0]}, {"enabled", true}});
    EXPECT_TRUE(bob->runUntil(flowing, 5000));
    // Still the offer from the first subscription, so forwarding was switched without
    // renegotiating.
    EXPECT_EQ(bob->subscribeOffers(), 1);

    // Each change is a new offer; a stopped m-line goes inactive and a new one is added.
    bob->unsubscribe(ids);
    // The count rises after an answer has been sent, so reaching 2 means that bob has dealt with
    // the change.
    EXPECT_TRUE(bob->runUntil([&] { return bob->subscribeOffers() == 2; }, 5000));
    bob->runUntil([] { return false; }, 300);
    // The connection stays up, but its only track has stopped.
    EXPECT_FALSE(flowing());
    bob->subscribe(ids);
    // Subscribing again renegotiates the same peer, for the third offer.
    EXPECT_TRUE(bob->runUntil([&] { return bob->subscribeOffers() == 3; }, 5000));
    EXPECT_TRUE(bob->runUntil(flowing, 5000));

    alice->send({{"type", "unpublish"}, {"trackId", ids[0]}});
    EXPECT_FALSE(bob->waitFor("trackRemoved", 5000, fromAlice).isEmpty());
    // Unpublishing reaches bob twice: as the trackRemoved message and as a fourth offer.
    EXPECT_TRUE(bob->runUntil([&] { return bob->subscribeOffers() == 4; }, 5000));
    bob->subscribe(ids);
    // The id was good until the unpublish. This takes the error out of the inbox, which the last
    // check relies on.
    EXPECT_EQ(bob->waitFor("error").value("code").toString(), "unknownTrack");

    alice->send({{"type", "leave"}});
    EXPECT_TRUE(alice->waitForClose());
    // A normal closure, unlike the 4000 that follows a refusal.
    EXPECT_EQ(alice->closeCode(), 1000);
    EXPECT_FALSE(bob->waitFor("participantLeft").isEmpty());
    EXPECT_TRUE(bob->isOpen()) << "an unknown track is no reason to close";
    // The unknownTrack error was already taken out, so another one here would be a complaint about
    // one of bob's answers.
    EXPECT_TRUE(bob->waitFor("error", 200).isEmpty()) << "every offer was taken";
}

} // namespace
} // namespace sfu::test
