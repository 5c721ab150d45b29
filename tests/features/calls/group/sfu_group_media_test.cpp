// The group media's signalling against a media unit scripted in the test: what it reads from the
// unit, the join and its refusals, when it publishes and subscribes, the key rules, hold, and
// losing and resuming the unit. Publications are answered by a real webrtcbin, so the media's
// offers must be ones the engine accepts.
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/sfu_group_media.h"
#include "features/calls/group/sfu_signal.h"
#include "features/calls/media/media_sources.h"
#include "scripted_sfu_unit.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <gtest/gtest.h>
#include <stdexcept>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

// Compact form adds no spaces or line breaks, so the length of a case's text comes from its values
// and the JSON punctuation alone. The size cases need that.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A ticket to the scripted unit's room.
SfuTicket ticketTo(const ScriptedSfuUnit &unit)
{
    // The room is fixed to the one that joinedMessage also names. A unit set to answer with
    // another room, such as "vesk-g2" in a later test, therefore gives a join that does not match
    // its ticket.
    SfuTicket ticket;
    ticket.url = unit.url().toStdString();
    ticket.token = "ticket";
    ticket.room = "vesk-g1";
    return ticket;
}

// A complete, valid join. The table below varies it by one field at a time, so a refusal there can
// be put down to that field.
QJsonObject joinedMessage()
{
    return {{"type", "joined"}, {"room", "vesk-g1"}, {"identity", "alice"}, {"session", "s-1"},
        {"resumed", false},
        {"iceServers",
            QJsonArray {QJsonObject {{"urls", QJsonArray {"turn:127.0.0.1:3478"}},
                {"username", "u"}, {"credential", "p"}}}},
        {"participants",
            QJsonArray {participant("bob", QJsonArray {unitTrack("t1", "audio", "gcm")})}}};
}

// Works on text alone, without a socket. One valid join is read back field by field, then a table
// of messages is parsed: an empty result means the protocol was broken, while Kind::Ignored means
// a well-formed message this client has no use for.
TEST(SfuSignal, ReadsWhatTheUnitSendsWithinTheProtocolsLimits)
{
    using Kind = SfuUnitMessage::Kind;
    const auto joined = parseSfuMessage(json(joinedMessage()));
    // Asserted, not expected, because the lines below dereference the result. The two size checks
    // further down guard their [0] accesses in the same way.
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->kind, Kind::Joined);
    EXPECT_EQ(joined->joined.room, "vesk-g1");
    ASSERT_EQ(joined->joined.iceServers.size(), 1u);
    EXPECT_EQ(joined->joined.iceServers[0].urls[0], "turn:127.0.0.1:3478");
    ASSERT_EQ(joined->joined.participants.size(), 1u);
    EXPECT_EQ(
        joined->joined.participants[0].tracks[0], (SfuTrackInfo {"t1", "audio", false, "gcm"}));

    // Takes the object by value, so the shared base message stays as it was for the next case. An
    // existing key has its value replaced. Given QJsonValue(), the key stays and holds null, which
    // is how "joined without a session" is made.
    const auto with = [](QJsonObject object, const char *key, QJsonValue value) {
        object.insert(QLatin1String(key), value);
        return object;
    };
    // The valid offer comes first in the table as it is; two later cases change its tracks or its
    // sdp and must be refused.
    const QJsonObject offer {{"type", "subscribeOffer"}, {"sdp", "v=0"},
        {"tracks",
            QJsonArray {QJsonObject {
                {"mid", "0"}, {"trackId", "t1"}, {"identity", "bob"}, {"kind", "audio"}}}}};
    // Nine participants, p0 to p8, without tracks, so that their number is what the parser has to
    // refuse.
    QJsonArray manyParticipants;
    for (int i = 0; i < 9; ++i)
        manyParticipants.append(participant(QString("p%1").arg(i), {}));
    // The oversized values lie one past their limits: 131073 is 128 * 1024 + 1, 262145 is 256 *
    // 1024 + 1, and 65 is one more than 64. They are built from ASCII characters, so one character
    // is one byte in the JSON text.
    const struct
    {
        const char *why;
        QByteArray text;
        std::optional<Kind> kind; // nothing: the unit broke the protocol
    } cases[] = {
        {"a subscription offer", json(offer), Kind::SubscribeOffer},
        {"an offer naming a third kind",
            json(with(offer, "tracks",
                QJsonArray {QJsonObject {
                    {"mid", "0"}, {"trackId", "t1"}, {"identity", "bob"}, {"kind", "data"}}})),
            std::nullopt},
        {"a description past 128 KiB", json(with(offer, "sdp", QString(131073, QLatin1Char('a')))),
            std::nullopt},
        {"a track id past 64 characters",
            json({{"type", "trackRemoved"}, {"identity", "bob"},
                {"trackId", QString(65, QLatin1Char('t'))}}),
            std::nullopt},
        {"muted as a text",
            json({{"type", "trackMuted"}, {"identity", "bob"}, {"trackId", "t"}, {"muted", "yes"}}),
            std::nullopt},
        {"more participants than a room holds",
            json(with(joinedMessage(), "participants", manyParticipants)), std::nullopt},
        {"joined without a session", json(with(joinedMessage(), "session", QJsonValue())),
            std::nullopt},
        {"a type this client does not use", json({{"type", "requestMute"}}), Kind::Ignored},
        {"no type", json({{"sdp", "v=0"}}), std::nullopt},
        {"not JSON", "{\"type\":", std::nullopt},
        {"a JSON array", "[]", std::nullopt},
        {"a message past 256 KiB",
            json({{"type", "pong"}, {"pad", QString(262145, QLatin1Char(' '))}}), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto parsed = parseSfuMessage(c.text);
        // Presence is compared first, and the kinds only when both sides have one. A wrong verdict
        // is then reported as a failure of its case and an empty optional is not dereferenced.
        EXPECT_EQ(parsed.has_value(), c.kind.has_value());
        if (parsed && c.kind) {
            EXPECT_EQ(parsed->kind, *c.kind);
        }
    }
}

// Three parts: a table of joins, each against a unit of its own; then one connection that is
// resumed, pinged and lost; then an address where nobody listens.
TEST(SfuSignal, JoinsOnlyOnJoinedAndReportsEachLossOnce)
{
    const struct
    {
        const char *why;
        QString refusal;
        bool eventFirst; // the unit speaks of the room before it let the client in
        std::optional<std::string> code; // the refusal the join fails with
        bool joins;
    } cases[] = {
        {"joined", {}, false, std::nullopt, true},
        {"the ticket refused", "unauthorized", false, "unauthorized", false},
        {"an event before joined", {}, true, std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedSfuUnit unit;
        unit.refusal = c.refusal;
        if (c.eventFirst)
            unit.early = {{"type", "participantJoined"}, {"identity", "bob"}};
        SfuSignal signal;
        // The empty last argument is the session to resume. With it the join message must carry no
        // "resume" field at all, whereas "s-0" further down must appear there unchanged.
        auto joining = signal.join(QUrl(unit.url()), "ticket", "");
        const auto outcome = settle(std::move(joining), 15s);
        // A join that hung until the 15 s limit would also count as not succeeded. This makes sure
        // the refused cases end by the signal's own decision.
        ASSERT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.succeeded(), c.joins);
        // Just the refused ticket has a code to compare. The event before joined must fail the
        // join too, but the reason it gives is left open here.
        if (c.code) {
            const auto refused = outcome.failure<SfuSignal::Refused>();
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->code, *c.code);
        }
        // One join message is expected in the failing cases as well: a refusal must not lead the
        // signal to try again by itself.
        const auto joins = unit.sent("join");
        ASSERT_EQ(joins.size(), 1u);
        EXPECT_EQ(joins[0].value("token").toString(), "ticket");
        EXPECT_EQ(joins[0].value("protocol").toInt(), 1);
        EXPECT_FALSE(joins[0].contains("resume"));
        EXPECT_EQ(signal.isOpen(), c.joins);
    }

    // After joined: a ping is answered, and the socket's end is reported once.
    ScriptedSfuUnit unit;
    SfuSignal signal;
    QStringList losses;
    // Every emission is appended, so the list shows both how often a loss was reported and with
    // which code.
    QObject::connect(
        &signal, &SfuSignal::lost, &unit, [&](const QString &code) { losses << code; });
    ASSERT_TRUE(settle(signal.join(QUrl(unit.url()), "ticket", "s-0"), 15s).succeeded());
    EXPECT_EQ(unit.sent("join")[0].value("resume").toString(), "s-0");
    unit.send({{"type", "ping"}});
    EXPECT_TRUE(spinUntil([&] { return !unit.sent("pong").empty(); }, 5s));
    unit.send({{"type", "error"}, {"code", "internal"}, {"message", ""}});
    EXPECT_TRUE(spinUntil([&] { return !losses.isEmpty(); }, 5s));
    unit.dropClient();
    // The condition never holds, so this keeps events running for the full 200 ms and gives a
    // second report of the same loss time to arrive before the list is compared.
    spinUntil([] { return false; }, 200ms);
    // The unit's error came first and its code is the one kept; the dropped socket that followed
    // must add no second entry.
    EXPECT_EQ(losses, QStringList {"internal"});

    // Nobody listening: the join fails at once, not at its time limit.
    SfuSignal alone;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(settle(alone.join(QUrl("ws://127.0.0.1:1/"), "ticket", ""), 15s).succeeded());
    // The bound of 5 s lies well below the 15 s that settle allows, which tells a refused
    // connection from one that was merely waited out.
    EXPECT_LT(clock.elapsed(), 5000);
    // This is the earlier signal, which must still be closed after its loss. The one named alone
    // is judged by its failed join.
    EXPECT_FALSE(signal.isOpen());
}

// Holds one scripted room and one media. openAndJoin brings the media to the state of joined but
// without keys, and configure takes it on from there. Tests that vary the room per case build
// their own unit and use the fixture for its helpers.
class SfuGroupMediaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before a media is opened and taken back with nullopt in TearDown, so that the
        // setting does not reach the next test.
        MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
        // The roster offers three situations to the key rules: bob's sealed track, bob's clear
        // track, and carol, whose sealed track must wait until a map holds her key.
        unit.participants = QJsonArray {
            participant("bob",
                QJsonArray {
                    unitTrack("b-audio", "audio", "gcm"), unitTrack("b-clear", "video", "none")}),
            participant("carol", QJsonArray {unitTrack("c-audio", "audio", "gcm")}),
        };
    }

    void TearDown() override
    {
        // The media is null in tests that keep their own or have reset it. GoogleTest also runs
        // TearDown after a failed ASSERT, so a test that stops halfway still has its media closed
        // here.
        if (media)
            settle(media->close(), 10s);
        MediaSources::setForTests(std::nullopt);
    }

    // Returns void because a failing ASSERT leaves the function with a plain return. A test that
    // needs faulty sealers has to set them before this call, as they are handed over when the
    // media is opened.
    void openAndJoin(bool video = false)
    {
        auto opened = settle(SfuGroupMedia::open(video, {}, {}, sealers), 10s);
        ASSERT_TRUE(opened.succeeded());
        media = *opened.value;
        ASSERT_TRUE(settle(media->initialize(ticketTo(unit), "alice"), 15s).succeeded());
        ASSERT_TRUE(media->connected());
        ASSERT_FALSE(media->encrypted());
    }

    // Builds 32-byte keys from one repeated byte: {"bob", 2} gives bob 32 bytes of value 2. A unit
    // seals or opens with the same key when it is given a vector with the same fill.
    static std::map<std::string, core::SecretBytes> keys(
        std::initializer_list<std::pair<const char *, std::uint8_t>> entries)
    {
        std::map<std::string, core::SecretBytes> map;
        for (const auto &[identity, fill] : entries)
            map.emplace(identity, core::SecretBytes(std::vector<std::uint8_t>(32, fill)));
        return map;
    }

    testing_support::Outcome<void> configure(
        std::initializer_list<std::pair<const char *, std::uint8_t>> entries, std::int64_t epoch)
    {
        return settle(media->configureKeys(keys(entries), epoch), 15s);
    }

    // Success and failures of another type give a fixed text, so a comparison with the expected
    // message fails readably and no null failure is dereferenced.
    static std::string failureText(const testing_support::Outcome<void> &outcome)
    {
        const auto failure = outcome.failure<CallFailure>();
        return failure ? failure->message() : std::string("no CallFailure");
    }

    // Members are destroyed in reverse order of declaration, so the media goes before the unit it
    // talks to. Keep the unit first.
    ScriptedSfuUnit unit;
    std::shared_ptr<SfuGroupMedia> media;
    SfuSealerFactory sealers; // the real sealing probes when empty
};

TEST_F(SfuGroupMediaTest, ARoomOrIdentityOtherThanTheTicketsIsLeft)
{
    const struct
    {
        const char *why;
        QString room;
        QString identity;
        QString refusal;
    } cases[] = {
        {"another room", "vesk-g2", "alice", {}},
        {"another identity", "vesk-g1", "mallory", {}},
        {"the ticket refused", "vesk-g1", "alice", "unauthorized"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedSfuUnit other;
        other.room = c.room;
        other.identity = c.identity;
        other.refusal = c.refusal;
        auto opened = settle(SfuGroupMedia::open(false, {}, {}), 10s);
        ASSERT_TRUE(opened.succeeded());
        const auto failing = *opened.value;
        const auto outcome = settle(failing->initialize(ticketTo(other), "alice"), 15s);
        EXPECT_EQ(failureText(outcome), "Не удалось подключиться к SFU.");
        EXPECT_FALSE(failing->connected());
        // With a wrong room or identity the unit did let the client in, so the client has to say
        // that it leaves. After a refused ticket there is no membership to give up, and no leave
        // is looked for.
        if (c.refusal.isEmpty()) {
            EXPECT_TRUE(spinUntil([&] { return !other.sent("leave").empty(); }, 5s));
        }
        EXPECT_TRUE(settle(failing->close(), 10s).succeeded()) << "close after a failed join";
    }
}

TEST_F(SfuGroupMediaTest, PublishesAndReceivesOnlyUnderACompleteKeyMap)
{
    // Fill 1 and epoch 0 must match alice's entry in the first complete map below; otherwise the
    // unit could not open her audio and the count checked later would not grow.
    unit.openAudioWith(std::vector<std::uint8_t>(32, 1), 0);
    openAndJoin(/*video=*/true);
    // The own key alone installs nothing and publishes nothing.
    ASSERT_TRUE(configure({{"alice", 1}}, 0).succeeded());
    // The configuration succeeded all the same. Success of configureKeys therefore does not mean
    // that keys are in force; encrypted() tells that.
    EXPECT_FALSE(media->encrypted());
    EXPECT_TRUE(unit.sent("publishOffer").empty());

    ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
    EXPECT_TRUE(media->encrypted());
    // Read without waiting: once a configuration that publishes has settled, its offer has already
    // reached the unit. Subscriptions come on their own time and are awaited with spinUntil.
    const auto offers = unit.sent("publishOffer");
    ASSERT_EQ(offers.size(), 1u);
    const auto tracks = offers[0].value("tracks").toArray();
    ASSERT_EQ(tracks.size(), 2) << "the microphone and the camera captured before the keys";
    for (const auto &track : tracks)
        EXPECT_EQ(track.toObject().value("encryption").toString(), "gcm");
    // Bob is keyed; his clear publication and carol (not keyed) are never asked for.
    EXPECT_TRUE(spinUntil([&] { return !unit.trackIds("subscribe").empty(); }, 5s));
    // trackIds gathers the ids of every such request so far, not the present state. That is why
    // the list after carol's key reads b-audio, c-audio, although bob's track was asked for just
    // once.
    EXPECT_EQ(unit.trackIds("subscribe"), (std::vector<QString> {"b-audio"}));
    // What leaves opens with alice's key of the epoch.
    EXPECT_TRUE(spinUntil([&] { return unit.openedAudio() > 10; }, 10s))
        << "sealed audio reached the unit";

    // Carol joins the epoch: only her track is added; nothing is published again.
    ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}, {"carol", 3}}, 1).succeeded());
    EXPECT_TRUE(spinUntil([&] { return unit.trackIds("subscribe").size() == 2; }, 5s));
    EXPECT_EQ(unit.trackIds("subscribe"), (std::vector<QString> {"b-audio", "c-audio"}));
    EXPECT_EQ(unit.sent("publishOffer").size(), 1u);

    // A new epoch without bob drops him.
    ASSERT_TRUE(configure({{"alice", 4}, {"carol", 5}}, 2).succeeded());
    EXPECT_TRUE(spinUntil([&] { return !unit.trackIds("unsubscribe").empty(); }, 30s));
    // Carol's key changed in this epoch too, from 3 to 5, yet her track must not be unsubscribed.
    // Leaving the map ends a subscription; a new key does not.
    EXPECT_EQ(unit.trackIds("unsubscribe"), (std::vector<QString> {"b-audio"}));

    // Camera off unpublishes the camera's publication.
    ASSERT_TRUE(settle(media->stopVideo(), 10s).succeeded());
    ASSERT_TRUE(spinUntil([&] { return !unit.sent("unpublish").empty(); }, 5s));
    const auto unpublished = unit.sent("unpublish");
    ASSERT_EQ(unpublished.size(), 1u);
    EXPECT_TRUE(unpublished[0].value("trackId").toString().startsWith("own-"));
    EXPECT_EQ(media->cameraVideo(), nullptr);

    // Camera on again: a new section of its own, published alone under the current keys.
    ASSERT_TRUE(settle(media->startVideo(), 15s).succeeded());
    const auto again = unit.sent("publishOffer");
    ASSERT_EQ(again.size(), 2u);
    const auto added = again[1].value("tracks").toArray();
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0].toObject().value("kind").toString(), "video");
    // The camera's first m-line is not taken up again, so the new mid must differ from the one the
    // first offer gave its second track.
    EXPECT_NE(added[0].toObject().value("mid"), tracks[1].toObject().value("mid"));
    EXPECT_NE(media->cameraVideo(), nullptr);
    EXPECT_TRUE(media->encrypted());
}

TEST_F(SfuGroupMediaTest, AKeyedSendersTracksPlayOnlyWhenTheyOpenWithItsKey)
{
    const struct
    {
        const char *why;
        // The fill of the key the unit seals bob's frames with. The media is told 2 for bob, so 2
        // opens them and 9 does not.
        std::uint8_t sealedWith;
        bool plays;
    } cases[] = {
        {"bob's key of the epoch", 2, true},
        {"another key", 9, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedSfuUnit room;
        room.participants = QJsonArray {participant("bob",
            QJsonArray {
                unitTrack("b-audio", "audio", "gcm"), unitTrack("b-video", "video", "gcm")})};
        room.sendAs("bob", "b-audio", "b-video", std::vector<std::uint8_t>(32, c.sealedWith), 3);
        auto opened = settle(SfuGroupMedia::open(false, {}, {}), 10s);
        ASSERT_TRUE(opened.succeeded());
        const auto receiving = *opened.value;
        ASSERT_TRUE(settle(receiving->initialize(ticketTo(room), "alice"), 15s).succeeded());
        ASSERT_TRUE(
            settle(receiving->configureKeys(keys({{"alice", 1}, {"bob", 2}}), 3), 15s).succeeded());
        // Both cases subscribe, since the track is announced as sealed and bob has a key. That the
        // key is wrong shows only when his frames fail to open.
        EXPECT_TRUE(spinUntil([&] { return room.trackIds("subscribe").size() == 2; }, 5s));
        if (c.plays) {
            EXPECT_TRUE(spinUntil(
                [&] {
                    return receiving->decodedAudioFrames() > 10
                        && receiving->decodedVideoFrames() > 3;
                },
                15s));
            EXPECT_NE(receiving->remoteVideo("bob"), nullptr);
            EXPECT_EQ(receiving->droppedFrames(), 0u);
        } else {
            // Waiting for more than 20 dropped frames proves that media did arrive. The zero
            // counts below then mean that it was rejected, not that nothing had come yet.
            EXPECT_TRUE(spinUntil([&] { return receiving->droppedFrames() > 20; }, 15s));
            EXPECT_EQ(receiving->decodedAudioFrames(), 0);
            EXPECT_EQ(receiving->decodedVideoFrames(), 0);
        }
        // Suspended, nothing plays; the stream is withheld.
        receiving->suspend();
        EXPECT_EQ(receiving->remoteVideo("bob"), nullptr);
        EXPECT_TRUE(settle(receiving->close(), 10s).succeeded());
    }
}

// The unit, the server's key set and the screens each write account ids as they please, in
// either letter case: the own join is taken, and the peer heard and shown, whichever case each
// one wrote.
TEST_F(SfuGroupMediaTest, AnAccountIdInEitherLetterCaseIsTheSameParticipant)
{
    // Both ids contain letters among their hex digits, so the upper-case form is really a
    // different string.
    const std::string own = "7d2f0c1e-3b4a-4c5d-8e6f-0a1b2c3d4e5f";
    const std::string peer = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
    const auto upper
        = [](const std::string &id) { return QString::fromStdString(id).toUpper().toStdString(); };
    // One writer at a time uses upper case while the others keep lower case, so a failing case
    // names the place where the ids are not brought to the same form.
    const struct
    {
        const char *why;
        bool unitUpper; // the unit names both in upper case
        bool keysUpper; // so does the key set
        bool askedUpper; // and the screen asking for the peer
    } cases[] = {
        {"the unit's ids", true, false, false},
        {"the key set's ids", false, true, false},
        {"the screen's id", false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Used for the own identity, the roster and the sender alike, so the unit agrees with
        // itself and differs only from the other writers.
        const auto unitId = [&](const std::string &id) {
            return QString::fromStdString(c.unitUpper ? upper(id) : id);
        };
        ScriptedSfuUnit room;
        room.identity = unitId(own);
        room.participants = QJsonArray {participant(unitId(peer),
            QJsonArray {
                unitTrack("p-audio", "audio", "gcm"), unitTrack("p-video", "video", "gcm")})};
        room.sendAs(unitId(peer), "p-audio", "p-video", std::vector<std::uint8_t>(32, 2), 3);
        auto opened = settle(SfuGroupMedia::open(false, {}, {}), 10s);
        ASSERT_TRUE(opened.succeeded());
        const auto receiving = *opened.value;
        // The own id is passed in lower case in all three cases; in the first the unit answers
        // with it in upper case, and the join must still be accepted.
        ASSERT_TRUE(settle(receiving->initialize(ticketTo(room), own), 15s).succeeded());
        std::map<std::string, core::SecretBytes> keys;
        keys.emplace(
            c.keysUpper ? upper(own) : own, core::SecretBytes(std::vector<std::uint8_t>(32, 1)));
        keys.emplace(
            c.keysUpper ? upper(peer) : peer, core::SecretBytes(std::vector<std::uint8_t>(32, 2)));
        ASSERT_TRUE(settle(receiving->configureKeys(std::move(keys), 3), 15s).succeeded());
        EXPECT_TRUE(receiving->encrypted());
        EXPECT_TRUE(spinUntil(
            [&] {
                return receiving->decodedAudioFrames() > 10 && receiving->decodedVideoFrames() > 3;
            },
            15s));
        const auto asked = c.askedUpper ? upper(peer) : peer;
        EXPECT_NE(receiving->remoteVideo(asked), nullptr);
        EXPECT_TRUE(receiving->hears(asked));
        EXPECT_TRUE(settle(receiving->close(), 10s).succeeded());
    }
}

// The unit lists bob's microphone on a second m-line and sends every sealed frame on both: each
// plays once.
TEST_F(SfuGroupMediaTest, AFrameTheUnitSendsOnTwoLinesPlaysOnce)
{
    ScriptedSfuUnit room;
    room.participants = QJsonArray {participant("bob",
        QJsonArray {unitTrack("b-audio", "audio", "gcm"), unitTrack("b-video", "video", "gcm")})};
    room.audioTwice = true;
    room.sendAs("bob", "b-audio", "b-video", std::vector<std::uint8_t>(32, 2), 3);
    auto opened = settle(SfuGroupMedia::open(false, {}, {}), 10s);
    ASSERT_TRUE(opened.succeeded());
    // Kept in the fixture's member so that configure works on it and TearDown closes it.
    media = *opened.value;
    ASSERT_TRUE(settle(media->initialize(ticketTo(room), "alice"), 15s).succeeded());
    ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 3).succeeded());
    ASSERT_TRUE(spinUntil([&] { return media->decodedAudioFrames() > 100; }, 15s));
    // Taken before the sealed count is read. The unit goes on sealing meanwhile, which can only
    // raise that count, so timing cannot fail the comparison. If both copies played, 101 decoded
    // frames would need only about 51 sealed ones and the check would fail.
    const auto decoded = media->decodedAudioFrames();
    EXPECT_LE(decoded, static_cast<long long>(room.sealedAudio()))
        << decoded << " audio frames played of " << room.sealedAudio() << " sealed";
    EXPECT_GT(media->droppedFrames(), 50u) << "the copies were dropped";
}

// Sealing probes that fail as a broken GStreamer or crypto library would: not on their pad, or
// refusing every key, from the moment the test switches the fault on.
enum class SealerFault { None, Detached, KeyRefused };

// A real sealing probe with two points of failure. Without a fault both overrides pass through to
// the base class, so the same sealer can work for one epoch and break in the next.
class FaultySealer final : public SfuFrameProbe
{
public:
    FaultySealer(GstPad *pad, SfuFrameCodec codec, std::shared_ptr<const SealerFault> fault)
        : SfuFrameProbe(pad, Direction::Seal, codec)
        , m_fault(std::move(fault))
    { }
    void setKey(int keyIndex, const SfuFrameKey &key) override
    {
        // The fault is read on every call, so a switch made by the test takes effect on probes
        // that already exist. Throwing before the base is reached means the new key is not
        // installed.
        if (*m_fault == SealerFault::KeyRefused)
            throw std::runtime_error("AES-GCM set-up failed");
        SfuFrameProbe::setKey(keyIndex, key);
    }
    bool attached() const override
    {
        return *m_fault != SealerFault::Detached && SfuFrameProbe::attached();
    }

private:
    // Const here, but the test holds the same object through a non-const pointer and changes it
    // there. Shared ownership keeps it alive for as long as a probe may read it.
    std::shared_ptr<const SealerFault> m_fault;
};

// Frame sealing that cannot be set up fails the key configuration with its text and leaves the
// media suspended: nothing is sent, in clear or under the last epoch's key.
TEST_F(SfuGroupMediaTest, SealingThatCannotBeSetUpStopsTheMediaWithItsText)
{
    const struct
    {
        const char *why;
        SealerFault fault;
        // 0 breaks the sealer before the media is opened. 1 lets epoch 0 be set up and run
        // encrypted first, which shows that a working key of the last epoch is not used on after
        // the failure.
        std::int64_t brokenEpoch; // the first epoch configured after the fault
        const char *text;
    } cases[] = {
        {"no sealer on the microphone", SealerFault::Detached, 0, "Шифрование медиа недоступно."},
        {"the first key refused", SealerFault::KeyRefused, 0,
            "Не удалось включить шифрование медиа."},
        {"the next epoch's key refused", SealerFault::KeyRefused, 1,
            "Не удалось включить шифрование медиа."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto fault = std::make_shared<SealerFault>(SealerFault::None);
        if (c.brokenEpoch == 0)
            *fault = c.fault;
        // Captures the pointer by value, so the probes made by this factory share one fault value
        // with the test.
        sealers = [fault](GstPad *pad, SfuFrameCodec codec) -> std::unique_ptr<SfuFrameProbe> {
            return std::make_unique<FaultySealer>(pad, codec, fault);
        };
        openAndJoin();
        if (c.brokenEpoch > 0) {
            ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
            ASSERT_TRUE(media->encrypted());
            // Suspended before the new keys, so a failed configuration must leave the media in
            // that state instead of going back to epoch 0.
            media->suspend();
            *fault = c.fault;
        }
        const auto outcome = configure({{"alice", 3}, {"bob", 4}}, c.brokenEpoch);
        EXPECT_EQ(failureText(outcome), c.text);
        EXPECT_FALSE(media->encrypted());
        EXPECT_TRUE(settle(media->close(), 10s).succeeded());
        // The closed media is let go, so the next case opens a new one and TearDown does not close
        // this one again.
        media.reset();
    }
    sealers = nullptr;
}

TEST_F(SfuGroupMediaTest, KeyRulesSuspendAndTheSameEpochReactivatesWithoutRepublishing)
{
    openAndJoin();
    ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 5).succeeded());
    ASSERT_TRUE(media->encrypted());

    const struct
    {
        const char *why;
        std::initializer_list<std::pair<const char *, std::uint8_t>> keys;
        // Epoch 5 is in force when these are tried. 4 is refused for going back, and 128 because
        // the last usable index is 127, which is accepted after the loop.
        std::int64_t epoch;
        const char *failure;
    } refused[] = {
        {"a changed key within the epoch", {{"alice", 1}, {"bob", 9}}, 5,
            "Ключ изменён внутри эпохи."},
        {"an epoch below the last", {{"alice", 1}, {"bob", 2}}, 4,
            "Недопустимая эпоха шифрования медиа."},
        {"an epoch past the ring", {{"alice", 1}, {"bob", 2}}, 128,
            "Недопустимая эпоха шифрования медиа."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        const auto outcome = settle(media->configureKeys(keys(c.keys), c.epoch), 15s);
        EXPECT_EQ(failureText(outcome), c.failure);
        // The media ran encrypted before the refused map. Each case thus has to activate epoch 5
        // again, or the next one would start suspended and this check would prove nothing.
        EXPECT_FALSE(media->encrypted()) << "a refused map suspends";
        // The same epoch and keys activate again without a new publication.
        ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 5).succeeded());
        EXPECT_TRUE(media->encrypted());
    }
    // Four activations of epoch 5, the first and one after each of the three refusals, share a
    // single publication.
    EXPECT_EQ(unit.sent("publishOffer").size(), 1u);
    ASSERT_TRUE(configure({{"alice", 6}, {"bob", 7}}, 127).succeeded()) << "the last index";
    EXPECT_TRUE(media->encrypted());

    // Hold unsubscribes every remote track and releasing it subscribes again, with no new keys.
    ASSERT_TRUE(spinUntil([&] { return unit.trackIds("subscribe").size() == 1; }, 5s));
    media->hold(true);
    EXPECT_TRUE(spinUntil([&] { return unit.trackIds("unsubscribe").size() == 1; }, 5s));
    media->hold(false);
    // Two, because the requests add up: bob's track once before the hold and once after it. Carol
    // has no key here and is not asked for.
    EXPECT_TRUE(spinUntil([&] { return unit.trackIds("subscribe").size() == 2; }, 5s));
    EXPECT_TRUE(media->encrypted());
}

// A publication that fails (the relay answered after the gathering gave up on it, the unit
// refused the offer) is tried again on fresh connections with the next keys, a few times in a row;
// after that its failure is the caller's, which ends the call.
TEST_F(SfuGroupMediaTest, AFailedPublicationIsTriedAgainOnFreshConnectionsAFewTimes)
{
    openAndJoin();
    // One refusal fewer than the attempts allowed, so the last attempt is the one that gets
    // through.
    unit.refusedPublications = SfuGroupMedia::kPublishAttempts - 1;
    for (int attempt = 1; attempt < SfuGroupMedia::kPublishAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
        EXPECT_FALSE(media->encrypted());
        ASSERT_TRUE(
            spinUntil([&] { return unit.sent("join").size() == std::size_t(attempt) + 1; }, 5s));
        ASSERT_TRUE(spinUntil([&] { return media->connected(); }, 15s));
        // The fresh connection resumes the session the unit gave at the first join. It does not
        // enter the room as a new member.
        EXPECT_EQ(unit.sent("join").back().value("resume").toString(), "s-1");
    }
    ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
    EXPECT_TRUE(media->encrypted());
    // The refused offers and the accepted one together, so each configuration above sent exactly
    // one offer.
    EXPECT_EQ(unit.sent("publishOffer").size(), std::size_t(SfuGroupMedia::kPublishAttempts));

    // A unit that refuses every publication ends it after as many tries.
    ASSERT_TRUE(settle(media->close(), 10s).succeeded());
    // Far more refusals than attempts, so the limit ends the tries here and not the unit giving
    // in.
    unit.refusedPublications = 100;
    openAndJoin();
    for (int attempt = 1; attempt < SfuGroupMedia::kPublishAttempts; ++attempt) {
        ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
        ASSERT_TRUE(spinUntil([&] { return media->connected(); }, 15s));
    }
    // The earlier failures were reported as success with encrypted() false, because another try
    // was to follow. The last one reaches the caller as a failed configuration.
    EXPECT_FALSE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
    EXPECT_FALSE(media->encrypted());
}

TEST_F(SfuGroupMediaTest, ALostUnitIsResumedAndTheNextKeysPublishAfresh)
{
    openAndJoin();
    ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
    ASSERT_TRUE(media->encrypted());

    unit.dropClient();
    // The reconnecting state may be over before it is looked at, so a second join that has already
    // reached the unit counts as well.
    ASSERT_TRUE(
        spinUntil([&] { return media->reconnecting() || unit.sent("join").size() == 2; }, 5s));
    EXPECT_FALSE(media->encrypted());
    ASSERT_TRUE(spinUntil([&] { return media->connected(); }, 15s));
    const auto joins = unit.sent("join");
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_EQ(joins[1].value("resume").toString(), "s-1");
    EXPECT_FALSE(media->encrypted()) << "awaiting keys until the controller's next map";
    ASSERT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
    EXPECT_TRUE(media->encrypted());
    // Unlike a suspension, where the same keys reactivate the old publication, a lost connection
    // takes its publications with it: the same map and epoch lead to a second offer.
    EXPECT_EQ(unit.sent("publishOffer").size(), 2u) << "the new connection publishes again";

    // A refused resume is final.
    unit.refusal = "resumeRefused";
    // The refusal is set before the drop, so the client's own attempt to resume runs into it. The
    // test does not ask for that attempt.
    unit.dropClient();
    ASSERT_TRUE(spinUntil([&] { return media->disconnected(); }, 15s));
    EXPECT_FALSE(media->connected());
    EXPECT_TRUE(configure({{"alice", 1}, {"bob", 2}}, 0).succeeded());
    // Keys given after the final loss are accepted without an error but start nothing, so a caller
    // has to look at disconnected() to learn that the media has ended.
    EXPECT_FALSE(media->encrypted());

    ASSERT_TRUE(settle(media->close(), 10s).succeeded());
    ASSERT_TRUE(settle(media->close(), 10s).succeeded()) << "a second close does nothing";
}

} // namespace
} // namespace calls::test
