// Two group media through the stand-in media unit with real tickets from the stand-in server:
// each hears and sees the other once both hold the epoch's keys, on video the unit forwarded.
// (Whether the unit can decode what it forwards is its own tests' business: a VP8 decoder takes
// some ciphertext for a picture.) Built once the stand-in unit's fixture is in the tree; skipped
// when its program is not built.
#if __has_include("sfu_unit.h")

#include "features/calls/group/sfu_group_media.h"
#include "features/calls/media/media_sources.h"
#include "settle.h"
#include "sfu_unit.h"
#include "stand_in_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

TEST(SfuGroupMediaOnTheUnit, TwoMembersHearAndSeeEachOtherThroughTheUnit)
{
    if (!SfuUnit::available())
        GTEST_SKIP() << "the stand-in unit is not built";
    MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
    auto &server = StandInServer::shared();
    server.reset();
    SfuUnit unit(server);
    const auto seats = SfuUnit::seat(server, 2);

    std::vector<std::shared_ptr<SfuGroupMedia>> members;
    for (const auto &seat : seats) {
        auto opened = settle(SfuGroupMedia::open(true, {}, {}), 10s);
        ASSERT_TRUE(opened.succeeded());
        SfuTicket ticket;
        ticket.url = seat.url.toStdString();
        ticket.token = seat.token.toStdString();
        ticket.room = seat.room.toStdString();
        ASSERT_TRUE(settle((*opened.value)->initialize(ticket, seat.accountId.toStdString()), 15s)
                        .succeeded());
        members.push_back(*opened.value);
    }
    const auto keys = [&] {
        std::map<std::string, core::SecretBytes> map;
        std::uint8_t fill = 1;
        for (const auto &seat : seats)
            map.emplace(seat.accountId.toStdString(),
                core::SecretBytes(std::vector<std::uint8_t>(32, fill++)));
        return map;
    };
    // The controller repeats its keys until the media is encrypted; so do we.
    const bool encrypted = spinUntil(
        [&] {
            for (const auto &member : members)
                if (!member->encrypted())
                    settle(member->configureKeys(keys(), 0), 15s);
            return members[0]->encrypted() && members[1]->encrypted();
        },
        20s);
    ASSERT_TRUE(encrypted);
    EXPECT_TRUE(spinUntil(
        [&] {
            for (const auto &member : members)
                if (member->decodedAudioFrames() < 10 || member->decodedVideoFrames() < 3)
                    return false;
            return true;
        },
        20s));
    // Counted by sender: each member's frames all come from the other, none from itself.
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto frames = members[i]->decodedFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames.begin()->first, seats[1 - i].accountId.toStdString());
        EXPECT_EQ(frames.begin()->second.first, members[i]->decodedAudioFrames());
        EXPECT_EQ(frames.begin()->second.second, members[i]->decodedVideoFrames());
    }
    EXPECT_NE(members[0]->remoteVideo(seats[1].accountId.toStdString()), nullptr);
    EXPECT_NE(members[1]->remoteVideo(seats[0].accountId.toStdString()), nullptr);

    int videoTracks = 0;
    for (const auto &session : unit.stats().value("sessions").toArray())
        for (const auto &track : session.toObject().value("tracks").toArray()) {
            const auto stats = track.toObject();
            if (stats.value("kind").toString() != "video")
                continue;
            ++videoTracks;
            EXPECT_GT(stats.value("packets").toInt(), 0);
        }
    EXPECT_EQ(videoTracks, 2);

    // The unit drops one member's socket: it resumes, publishes afresh at its next keys, and the
    // other hears it again.
    const auto heard = members[1]->decodedAudioFrames();
    unit.control({{"op", "dropSocket"}, {"identity", seats[0].accountId}});
    ASSERT_TRUE(spinUntil([&] { return !members[0]->connected(); }, 10s));
    ASSERT_TRUE(spinUntil(
        [&] {
            for (const auto &member : members)
                if (member->connected() && !member->encrypted())
                    settle(member->configureKeys(keys(), 0), 15s);
            return members[0]->encrypted();
        },
        30s));
    EXPECT_TRUE(spinUntil([&] { return members[1]->decodedAudioFrames() > heard + 10; }, 20s));

    for (const auto &member : members)
        EXPECT_TRUE(settle(member->close(), 10s).succeeded());
    MediaSources::setForTests(std::nullopt);
}

// Members opened on the unit and keyed for epoch 0, as the controller would.
struct KeyedMembers
{
    std::vector<SfuUnit::Seat> seats;
    std::vector<std::shared_ptr<SfuGroupMedia>> media;

    KeyedMembers(StandInServer &server, int count, bool video)
        : seats(SfuUnit::seat(server, count))
    {
        for (const auto &seat : seats) {
            auto opened = settle(SfuGroupMedia::open(video, {}, {}), 10s);
            EXPECT_TRUE(opened.succeeded());
            if (!opened.succeeded())
                return;
            SfuTicket ticket;
            ticket.url = seat.url.toStdString();
            ticket.token = seat.token.toStdString();
            ticket.room = seat.room.toStdString();
            EXPECT_TRUE(
                settle((*opened.value)->initialize(ticket, seat.accountId.toStdString()), 15s)
                    .succeeded());
            media.push_back(*opened.value);
        }
    }

    std::map<std::string, core::SecretBytes> keys() const
    {
        std::map<std::string, core::SecretBytes> map;
        std::uint8_t fill = 1;
        for (const auto &seat : seats)
            map.emplace(seat.accountId.toStdString(),
                core::SecretBytes(std::vector<std::uint8_t>(32, fill++)));
        return map;
    }

    // The controller repeats its keys until the media is encrypted; so does this.
    bool encrypt(std::chrono::milliseconds within = 20s)
    {
        return spinUntil(
            [&] {
                bool all = true;
                for (const auto &member : media) {
                    if (!member->encrypted())
                        settle(member->configureKeys(keys(), 0), 15s);
                    all = all && member->encrypted();
                }
                return all;
            },
            within);
    }

    long long videoFrom(std::size_t at, std::size_t from) const
    {
        const auto frames = media[at]->decodedFrames();
        const auto it = frames.find(seats[from].accountId.toStdString());
        return it == frames.end() ? 0 : it->second.second;
    }

    ~KeyedMembers()
    {
        for (const auto &member : media)
            EXPECT_TRUE(settle(member->close(), 10s).succeeded());
    }
};

// The unit gives a connection 32 m-lines over its life and never reuses one, while every camera
// switched on takes one on the publish side and every new remote track one on the subscribe
// side. A long call goes on past that: one member switches the camera 40 times, the other sees
// those 40 camera tracks come and go, and at the end both cameras still play at the other.
TEST(SfuGroupMediaOnTheUnit, CamerasSwitchedFortyTimesStillPlayAtTheEnd)
{
    if (!SfuUnit::available())
        GTEST_SKIP() << "the stand-in unit is not built";
    MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
    auto &server = StandInServer::shared();
    server.reset();
    SfuUnit unit(server);
    KeyedMembers call(server, 2, false);
    ASSERT_EQ(call.media.size(), 2u);
    ASSERT_TRUE(call.encrypt());
    const auto &watcher = call.media[0];
    const auto &switcher = call.media[1];
    // The watcher subscribes to the switcher's microphone, and to its camera while that is on.
    const auto subscribed = [&](std::size_t tracks) {
        return spinUntil(
            [&] {
                return watcher->subscribedTracks().size() == tracks
                    && switcher->subscribedTracks().size() == 1;
            },
            20s);
    };
    ASSERT_TRUE(subscribed(1));
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(settle(switcher->startVideo(), 20s).succeeded());
        ASSERT_TRUE(subscribed(2));
        ASSERT_TRUE(settle(switcher->stopVideo(), 20s).succeeded());
        ASSERT_TRUE(subscribed(1));
    }
    // Both sides ran out of lines once: the switcher's publish and the watcher's subscribe side.
    EXPECT_GT(switcher->refreshes(), 0);
    EXPECT_GT(watcher->refreshes(), 0);

    const long long before[] = {call.videoFrom(0, 1), call.videoFrom(1, 0)};
    for (const auto &member : call.media)
        ASSERT_TRUE(settle(member->startVideo(), 20s).succeeded());
    EXPECT_TRUE(spinUntil(
        [&] {
            return call.videoFrom(0, 1) > before[0] + 10 && call.videoFrom(1, 0) > before[1] + 10;
        },
        30s));
    EXPECT_TRUE(watcher->encrypted() && switcher->encrypted());
    MediaSources::setForTests(std::nullopt);
}

// A member whose program died stays in the unit's room for a while, and the others' own
// connections to the unit stay up: only its media stopping tells them. Its media held back here
// stands for that; once it comes again, the member is heard again.
TEST(SfuGroupMediaOnTheUnit, AMemberWhoseMediaStopsIsNoLongerHeardWhileTheUnitStaysUp)
{
    if (!SfuUnit::available())
        GTEST_SKIP() << "the stand-in unit is not built";
    MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
    auto &server = StandInServer::shared();
    server.reset();
    SfuUnit unit(server);
    KeyedMembers call(server, 2, false);
    ASSERT_EQ(call.media.size(), 2u);
    ASSERT_TRUE(call.encrypt());
    const auto &watcher = call.media[0];
    const auto peer = call.seats[1].accountId.toStdString();
    // A peer whose media comes late (a slow machine) was quiet for a while: the next look after
    // its first frames hears it.
    ASSERT_TRUE(
        spinUntil([&] { return watcher->decodedAudioFrames() > 20 && watcher->hears(peer); }, 20s));
    EXPECT_TRUE(watcher->hears(QString::fromStdString(peer).toUpper().toStdString()))
        << "the same id in the other letter case";
    EXPECT_FALSE(watcher->hears("00000000-0000-4000-8000-000000000009")) << "not in the room";

    call.media[1]->hold(true);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(spinUntil([&] { return !watcher->hears(peer); }, 10s));
    EXPECT_GE(clock.elapsed(), 3000) << "not at the first quiet moment";
    EXPECT_TRUE(watcher->connected());

    call.media[1]->hold(false);
    EXPECT_TRUE(spinUntil([&] { return watcher->hears(peer); }, 10s));
    MediaSources::setForTests(std::nullopt);
}

// The media's bridge across a change of epoch (which the controller asks for when members only
// joined): the two it names keep hearing and seeing each other while the next epoch is keyed,
// although each takes the new keys at its own poll, and the third is no longer played.
TEST(SfuGroupMediaOnTheUnit, MembersWhoStayPlayOnThroughTheChangeOfEpoch)
{
    if (!SfuUnit::available())
        GTEST_SKIP() << "the stand-in unit is not built";
    MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
    auto &server = StandInServer::shared();
    server.reset();
    SfuUnit unit(server);
    KeyedMembers call(server, 3, true);
    ASSERT_EQ(call.media.size(), 3u);
    ASSERT_TRUE(call.encrypt(30s));
    const auto audioFrom = [&](std::size_t at, std::size_t from) {
        const auto frames = call.media[at]->decodedFrames();
        const auto it = frames.find(call.seats[from].accountId.toStdString());
        return it == frames.end() ? 0 : it->second.first;
    };
    ASSERT_TRUE(spinUntil(
        [&] {
            return audioFrom(0, 1) > 20 && audioFrom(1, 0) > 20 && call.videoFrom(0, 1) > 5
                && call.videoFrom(1, 0) > 5;
        },
        30s));

    ASSERT_TRUE(settle(call.media[2]->close(), 10s).succeeded());
    call.media.pop_back();
    const std::set<std::string> staying {
        call.seats[0].accountId.toStdString(), call.seats[1].accountId.toStdString()};
    for (const auto &member : call.media)
        member->bridgeEpoch(staying);
    const auto nextKeys = [&] {
        std::map<std::string, core::SecretBytes> map;
        for (const auto &identity : staying)
            map.emplace(identity, core::SecretBytes(std::vector<std::uint8_t>(32, 0x40)));
        return map;
    };

    // The second member has the new keys a second in, the first a poll later.
    QElapsedTimer clock;
    clock.start();
    long long heard[] = {audioFrom(0, 1), audioFrom(1, 0)};
    qint64 lastHeard[] = {0, 0};
    qint64 longestSilence = 0;
    bool pictureLost = false;
    bool keyed[] = {false, false};
    // Each member takes its keys when its time comes, however long the other's take to set.
    std::vector<QCoro::Task<void>> keying;
    spinUntil(
        [&] {
            const auto now = clock.elapsed();
            for (std::size_t i = 0; i < 2; ++i) {
                const auto frames = audioFrom(i, 1 - i);
                if (frames > heard[i]) {
                    heard[i] = frames;
                    lastHeard[i] = now;
                }
                longestSilence = std::max(longestSilence, now - lastHeard[i]);
                pictureLost = pictureLost
                    || !call.media[i]->remoteVideo(call.seats[1 - i].accountId.toStdString());
            }
            for (const std::size_t i : {std::size_t(1), std::size_t(0)})
                if (!keyed[i] && now > (i == 1 ? 1000 : 3000)) {
                    keyed[i] = true;
                    keying.push_back(call.media[i]->configureKeys(nextKeys(), 1));
                }
            return false;
        },
        10s);
    for (auto &task : keying)
        EXPECT_TRUE(settle(std::move(task), 10s).succeeded());
    // The sanitized build, unwinding every allocation, sets keys some seconds late: past the
    // bridge. There the road is walked for memory faults, and its timing is not judged.
    if (qEnvironmentVariableIntValue("VESK_TEST_SLOWDOWN") <= 1) {
        EXPECT_LT(longestSilence, 1000) << "milliseconds without a frame from the other";
        EXPECT_FALSE(pictureLost);
        EXPECT_TRUE(call.media[0]->encrypted() && call.media[1]->encrypted());
    }
    MediaSources::setForTests(std::nullopt);
}

} // namespace
} // namespace calls::test

#endif
