// A moved call's view of the group media: what reaches the group controller, and what closing
// the view leaves alone.
#include "features/calls/sfu/sfu_personal_media.h"
#include "group/fake_group_media.h"
#include "settle.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

TEST(SfuPersonalMedia, ClosingLeavesTheGroupMediaAndTheControlsAsTheyWere)
{
    const auto media = std::make_shared<FakeGroupMedia>(false);
    std::vector<std::string> asked;
    SfuPersonalMedia::Controls controls;
    controls.mute = [&](bool on) { asked.push_back(on ? "mute 1" : "mute 0"); };
    controls.camera = [&](bool on) -> QCoro::Task<void> {
        asked.push_back(on ? "camera 1" : "camera 0");
        co_return;
    };
    controls.speaker = [&](bool on) -> QCoro::Task<void> {
        asked.push_back(on ? "speaker 1" : "speaker 0");
        co_return;
    };
    SfuPersonalMedia facade(media, "peer", controls);
    std::vector<MediaConnection> seen;
    QObject::connect(&facade, &CallMedia::connectionChanged,
        [&](MediaConnection state) { seen.push_back(state); });

    ASSERT_TRUE(settle(facade.close()).succeeded());
    EXPECT_FALSE(media->closed);

    facade.setMuted(true);
    ASSERT_TRUE(settle(facade.startVideo()).succeeded());
    ASSERT_TRUE(settle(facade.setSpeaker(true)).succeeded());
    EXPECT_EQ(asked, (std::vector<std::string> {"mute 1", "camera 1", "speaker 1"}));

    media->up = false;
    emit media->connectionChanged();
    EXPECT_EQ(seen, (std::vector<MediaConnection> {MediaConnection::lost}));

    const auto offer = settle(facade.createOffer());
    ASSERT_TRUE(offer.failure<CallFailure>());
    EXPECT_EQ(offer.failure<CallFailure>()->message(), "Личный SDP уже заменён SFU.");
}

// The moved call's connection: lost while the group media is, and, while the call is still the
// pair, while the peer's media no longer arrives there (the unit keeps a peer whose program died
// in the room, and the connection to the unit stays up).
TEST(SfuPersonalMedia, TheConnectionIsLostWithTheGroupMediaOrThePairsPeerNoLongerHeard)
{
    using enum MediaConnection;
    const struct
    {
        const char *name;
        bool up;
        bool heard;
        bool pair;
        MediaConnection expected;
    } cases[] = {
        {"the pair, up and heard", true, true, true, connected},
        {"the group media lost", false, true, true, lost},
        {"the peer no longer heard", true, false, true, lost},
        {"grown, the peer no longer heard", true, false, false, connected},
        {"grown, the group media lost", false, true, false, lost},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto media = std::make_shared<FakeGroupMedia>(false);
        SfuPersonalMedia::Controls controls;
        controls.pair = [&c] { return c.pair; };
        SfuPersonalMedia facade(media, "peer", controls);
        std::vector<MediaConnection> seen;
        QObject::connect(&facade, &CallMedia::connectionChanged,
            [&](MediaConnection state) { seen.push_back(state); });
        media->up = c.up;
        if (!c.heard)
            media->quiet.insert("peer");
        emit media->connectionChanged();
        EXPECT_EQ(seen, std::vector<MediaConnection> {c.expected});
        EXPECT_EQ(facade.connection(), c.expected);
    }
}

} // namespace
} // namespace calls::test
