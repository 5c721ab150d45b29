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

} // namespace
} // namespace calls::test
