// The call media end to end inside one process: relay-only audio through coturn, decoded on both
// sides over a relay pair; the failure when no relay answers; playback and mute as the levels
// show them; the speaker switched under a running call; and close releasing everything.
#include "features/calls/domain/call_failure.h"
#include "features/calls/sdp/call_sdp.h"
#include "media_fixture.h"

#include <QElapsedTimer>
#include <QSignalSpy>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

// Moves on by one character after each hit, so overlapping matches count as well: "aa" is found
// twice in "aaa".
int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(MediaTest, AudioFlowsBothWaysThroughTheRelayOnly)
{
    auto caller = open(relayServers("alice"));
    auto callee = open(relayServers("bob"));
    // Both spies exist before the negotiation, so a connection that comes up while it still runs
    // is recorded.
    QSignalSpy callerStates(caller.get(), &CallMedia::connectionChanged);
    QSignalSpy calleeStates(callee.get(), &CallMedia::connectionChanged);

    const auto [offer, answer] = negotiate(*caller, *callee);
    for (const auto *description : {&offer, &answer}) {
        SCOPED_TRACE(*description);
        EXPECT_GT(count(*description, " typ relay"), 0);
        // Equal counts mean that every candidate is a relay one; the check above keeps this from
        // passing as 0 == 0.
        EXPECT_EQ(count(*description, "a=candidate:"), count(*description, " typ relay"));
        // A relay candidate can name the address behind it in raddr, so each one present must be
        // blanked.
        EXPECT_EQ(count(*description, " raddr "), count(*description, " raddr 0.0.0.0 rport 0"));
        EXPECT_FALSE(CallSdp::hasVideo(*description));
        // Matched as one piece, so the order of the parameters counts as well as their values.
        EXPECT_NE(description->find("cbr=1;usedtx=0;maxaveragebitrate=32000;useinbandfec=1"),
            std::string::npos);
    }

    // Searches all the recorded states and not just the last, so a later change does not hide that
    // the side did connect.
    const auto connected = [](const QSignalSpy &spy) {
        for (const auto &args : spy)
            if (args.at(0).value<MediaConnection>() == MediaConnection::connected)
                return true;
        return false;
    };
    ASSERT_TRUE(spinUntil([&] { return connected(callerStates) && connected(calleeStates); }, 8s));
    // A connected state alone does not prove sound, so both sides must also decode more than ten
    // frames.
    ASSERT_TRUE(spinUntil(
        [&] { return caller->decodedAudioFrames() > 10 && callee->decodedAudioFrames() > 10; },
        8s));

    for (auto *media : {caller.get(), callee.get()}) {
        const auto pair = settle(media->selectedCandidateTypes());
        ASSERT_TRUE(pair.succeeded());
        EXPECT_EQ(pair.value->first, "relay");
        EXPECT_EQ(pair.value->second, "relay");
        const auto stats = settle(media->audioStats());
        ASSERT_TRUE(stats.succeeded());
        EXPECT_GT(stats.value->packets, 0);
        // Packets could carry silence; levels above 0.05 show a real signal both captured and
        // played.
        EXPECT_GT(stats.value->inputLevel, 0.05);
        EXPECT_GT(stats.value->outputLevel, 0.05);
    }
}

TEST_F(MediaTest, PlaybackAndMuteSilenceWhatTheLevelsShow)
{
    auto caller = open(relayServers("alice"));
    auto callee = open(relayServers("bob"));
    // Set before the peer's audio exists: the track that arrives later is silent too.
    ASSERT_TRUE(settle(callee->setPlayback(false)).succeeded());
    negotiate(*caller, *callee);
    ASSERT_TRUE(spinUntil([&] { return callee->decodedAudioFrames() > 10; }, 8s));
    // Reads fresh stats on each call, so spinUntil can poll it while the level is still changing.
    const auto level = [](WebRtcMedia &media, bool output) {
        const auto stats = settle(media.audioStats());
        return stats.succeeded() ? (output ? stats.value->outputLevel : stats.value->inputLevel)
                                 : -1.0;
    };
    // The callee's playback is off, yet the caller still hears it: setPlayback touches what a side
    // plays, not what it sends.
    EXPECT_TRUE(spinUntil([&] { return level(*caller, true) > 0.05; }, 4s));
    EXPECT_TRUE(spinUntil([&] { return level(*callee, true) < 0.001; }, 2s));

    ASSERT_TRUE(settle(callee->setPlayback(true)).succeeded());
    EXPECT_TRUE(spinUntil([&] { return level(*callee, true) > 0.05; }, 4s));

    caller->setMuted(true);
    // Mute is checked at both ends: first in what the caller captures, then in what the callee
    // plays. The callee's playback was switched on again above, so its silence can come only from
    // the mute.
    EXPECT_TRUE(spinUntil([&] { return level(*caller, false) < 0.001; }, 4s));
    EXPECT_TRUE(spinUntil([&] { return level(*callee, true) < 0.01; }, 4s));
    caller->setMuted(false);
    EXPECT_TRUE(spinUntil([&] { return level(*callee, true) > 0.05; }, 4s));
}

TEST_F(MediaTest, ChoosingTheSpeakerMovesTheRunningPlayback)
{
    auto caller = open(relayServers("alice"));
    auto callee = open(relayServers("bob"));
    negotiate(*caller, *callee);
    // Waits for playback under way, so the switches below act on a running sink and not on one
    // still being built.
    ASSERT_TRUE(spinUntil([&] { return callee->playedAudioFrames() > 10; }, 8s));
    EXPECT_EQ(callee->playbackDevice(), "");
    // The first round leaves the default speaker, the second leaves a chosen one, so both kinds of
    // switch are covered.
    for (const std::string device : {"test-speaker-2", "test-speaker-3"}) {
        SCOPED_TRACE(device);
        ASSERT_TRUE(settle(callee->selectAudioOutput(device)).succeeded());
        EXPECT_EQ(callee->playbackDevice(), device);
        // Only the new sink is in the pipeline: what it plays is what the peer says.
        const auto played = callee->playedAudioFrames();
        // The baseline is read after the switch, so frames the old sink played do not count: with
        // played at 40, the count has to reach 51.
        EXPECT_TRUE(spinUntil([&] { return callee->playedAudioFrames() > played + 10; }, 4s));
        const auto stats = settle(callee->audioStats());
        ASSERT_TRUE(stats.succeeded());
        EXPECT_GT(stats.value->outputLevel, 0.05);
    }
}

TEST_F(MediaTest, TheAudioTestPairConnectsDirectlyWithoutServers)
{
    // As the audio test screen wires it: a capturing sender, a receiver that only plays.
    auto sender = open({}, /*relayOnly=*/false);
    // Opened without capture, so it has no sound to offer; that is why its answer must not say
    // sendrecv.
    auto receiver = open({}, false, /*capture=*/false);
    const auto [offer, answer] = negotiate(*sender, *receiver);
    // With relayOnly off, host candidates may appear, and with no servers given they are what the
    // pair connects over.
    EXPECT_NE(offer.find(" typ host"), std::string::npos);
    EXPECT_EQ(answer.find("a=sendrecv"), std::string::npos) << "the receiver has nothing to send";
    // Packets and level come from the same stats reading, so arriving packets that decode to
    // silence do not pass.
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto stats = settle(receiver->audioStats());
            return stats.succeeded() && stats.value->packets > 10
                && stats.value->outputLevel > 0.05;
        },
        8s));
    EXPECT_EQ(sender->decodedAudioFrames(), 0);
}

TEST_F(MediaTest, WithoutAWorkingRelayTheFirstDescriptionFails)
{
    auto wrong = relayServers();
    // Only the credential changes. The url and username stay valid, so the relay is reached and it
    // is the login that gets refused.
    wrong[0].credential = "not-the-mac";
    const struct
    {
        const char *name;
        std::vector<IceServerConfig> servers;
    } cases[] = {{"no servers", {}}, {"refused credentials", wrong}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // relayOnly keeps its default of true, so with no usable relay there is no other kind of
        // candidate to fall back on.
        auto media = open(c.servers);
        QElapsedTimer timer;
        timer.start();
        // The limit of 10 s lies above the 7000 ms bound below, so a failure that comes late, say
        // after 8 s, is caught by the time check.
        const auto offer = settle(media->createOffer(), 10s);
        EXPECT_LT(timer.elapsed(), 7000);
        const auto failure = offer.failure<CallFailure>();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->message(), "Ретранслятор звонков недоступен.");
    }
}

TEST_F(MediaTest, CloseEndsEverythingAndASecondCloseReturns)
{
    auto caller = open(relayServers("alice"));
    auto callee = open(relayServers("bob"));
    negotiate(*caller, *callee);
    ASSERT_TRUE(spinUntil([&] { return callee->decodedAudioFrames() > 5; }, 8s));

    // Created once the call is up, so it holds just what the callee publishes from here on.
    // Neither the caller's leaving nor the callee's own close may add to it.
    QSignalSpy states(callee.get(), &CallMedia::connectionChanged);
    ASSERT_TRUE(settle(caller->close(), 5s).succeeded());
    ASSERT_TRUE(settle(caller->close(), 1s).succeeded());
    EXPECT_TRUE(caller->closed());
    // Taken after the caller closed; the 300 ms wait below gives a leftover thread time to show
    // itself by raising the count.
    const auto frames = caller->decodedAudioFrames();
    ASSERT_TRUE(settle(callee->close(), 5s).succeeded());
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(caller->decodedAudioFrames(), frames);
    EXPECT_TRUE(states.isEmpty()) << "published after close";
    EXPECT_FALSE(settle(caller->createOffer(), 2s).succeeded());
}

// The engine keeps a relay pair connected after the peer's program died: its keep-alives ask
// for no reply. The peer's sound, which never pauses, is what tells; a muted peer still sends it.
TEST_F(MediaTest, APeerWhoseSoundStopsWithoutAGoodbyeCountsAsLostAndAMutedOneDoesNot)
{
    auto caller = open(relayServers("alice"));
    // Opened directly and not through open(), which keeps a shared pointer in m_opened: the reset
    // below would then not destroy the media.
    auto opened = settle(WebRtcMedia::open(relayServers("bob"), true, {}, {}, true));
    ASSERT_TRUE(opened.succeeded());
    std::shared_ptr<WebRtcMedia> callee = std::move(*opened.value);
    negotiate(*caller, *callee);
    ASSERT_TRUE(spinUntil([&] { return caller->decodedAudioFrames() > 10; }, 8s));

    QSignalSpy states(caller.get(), &CallMedia::connectionChanged);
    // Any state other than connected counts here, so the quiet stretch rules out brief drops too.
    // The check on the last state then pins down which one it was.
    const auto lost = [&] {
        for (const auto &args : states)
            if (args.at(0).value<MediaConnection>() != MediaConnection::connected)
                return true;
        return false;
    };
    callee->setMuted(true);
    // A negated wait: it passes only after the full 8 s go by without a change of state.
    EXPECT_FALSE(spinUntil(lost, 8s)) << "a muted peer still sends its silence";

    // As a killed program: the pipeline stops, nothing is released or said.
    callee.reset();
    // Read after reset returns, so time spent on the teardown does not count towards the 2 s
    // minimum.
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(spinUntil(lost, 10s));
    EXPECT_EQ(states.back().at(0).value<MediaConnection>(), MediaConnection::lost);
    EXPECT_GE(std::chrono::steady_clock::now() - stoppedAt, 2s) << "not at the first quiet moment";
}

// Any of the peer's media is a sign of life: a video peer whose sound stops, or that never sent
// any, is there while its pictures come, and gone once they stop too.
TEST_F(MediaTest, APeerWhosePicturesStillComeIsThereAndGoneOnceTheyStopToo)
{
    const struct
    {
        const char *name;
        // Passed to open as its capture flag, so false gives a peer that sends pictures and no
        // sound at all.
        bool sound;
    } cases[] = {{"its sound stops", true}, {"it never sends sound", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto watcher = open(relayServers("alice"));
        // Held by this pointer alone and not by m_opened, so that the reset at the end of the
        // round really destroys the peer.
        auto opened = settle(WebRtcMedia::open(relayServers("bob"), true, {}, {}, c.sound));
        ASSERT_TRUE(opened.succeeded());
        std::shared_ptr<WebRtcMedia> peer = std::move(*opened.value);
        // The camera starts before the negotiation, so the one offer and answer already carry the
        // video and no second round is needed.
        ASSERT_TRUE(settle(peer->startVideo()).succeeded());
        negotiate(*watcher, *peer, /*receiveVideo=*/true);
        ASSERT_TRUE(spinUntil([&] { return watcher->decodedVideoFrames() > 10; }, 8s));

        QSignalSpy states(watcher.get(), &CallMedia::connectionChanged);
        const auto lost = [&] {
            for (const auto &args : states)
                if (args.at(0).value<MediaConnection>() != MediaConnection::connected)
                    return true;
            return false;
        };
        if (c.sound) {
            ASSERT_TRUE(spinUntil([&] { return watcher->decodedAudioFrames() > 10; }, 8s));
            peer->stopSoundForTests();
            // Sound already on its way drains for 1 s before heard is read. With the 6 s below,
            // that makes 7 s without new sound, as long as the wait in the other case.
            spinUntil([] { return false; }, 1s);
            const auto heard = watcher->decodedAudioFrames();
            EXPECT_FALSE(spinUntil(lost, 6s)) << "its pictures still come";
            EXPECT_EQ(watcher->decodedAudioFrames(), heard) << "its sound went on";
        } else {
            EXPECT_FALSE(spinUntil(lost, 7s)) << "its pictures still come";
            // Confirms the premise of this case: the watcher stayed connected on pictures alone.
            EXPECT_EQ(watcher->decodedAudioFrames(), 0);
        }

        // As a killed program: the pipeline stops, nothing is released or said.
        peer.reset();
        // The spy held no other state up to here, so a change found now comes from the peer's end.
        ASSERT_TRUE(spinUntil(lost, 10s));
        EXPECT_EQ(states.back().at(0).value<MediaConnection>(), MediaConnection::lost);
    }
}

} // namespace
} // namespace calls::test
