// The chat engine and the account's photos: a photo goes up just before the message that names
// it, a failed upload keeps the message unsent with the photo's reason, and a photo no stored
// message names any more is let go.
#include "chat_engine_fixture.h"
#include "recording_photos.h"

using namespace chats;
using namespace chats::test;

namespace {

class ChatPhotosTest : public TwoContactsTest
{
protected:
    void SetUp() override
    {
        TwoContactsTest::SetUp();
        a.service->setPhotos(photos);
        // How many of the message's posts the server had seen when the photo went up.
        photos->beforeUpload = [this](const std::string &) {
            return " posts:" + std::to_string(server().log("POST", posts()).size());
        };
    }
    QString posts() const
    {
        return QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
    }
    std::string queuePhoto(const Json &descriptor, const std::string &caption)
    {
        QueueOptions options;
        options.photo = descriptor;
        auto queued = settle(a.service->queueSend(bob.id, caption, options));
        EXPECT_TRUE(queued.succeeded()) << failureText(queued.error);
        return queued.succeeded() ? *queued.value : std::string();
    }

    std::shared_ptr<RecordingPhotos> photos = std::make_shared<RecordingPhotos>();
};

TEST_F(ChatPhotosTest, ThePhotoGoesUpFirstAndIsLetGoWithItsMessage)
{
    const Json descriptor = photoDescriptor();
    const std::string photoId = descriptor.at("id");
    const auto id = queuePhoto(descriptor, "закат");
    ASSERT_TRUE(sentAll(a, bob.id));
    EXPECT_EQ(photos->calls, (std::vector<std::string> {"upload:" + photoId + " posts:0"}));
    const auto posted = server().log("POST", posts());
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0].toObject()["body"].toObject()["photoId"].toString().toStdString(), photoId);
    inbox(b);
    const auto got = messages(b, alice.id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].photoId(), photoId);

    // A text message uploads nothing; deleting the photo message lets its photo go.
    send(a, bob.id, "без фото");
    ASSERT_TRUE(sentAll(a, bob.id));
    ASSERT_TRUE(settle(a.service->deleteForMe(bob.id, id)).succeeded());
    ASSERT_TRUE(spinUntil([&] { return photos->calls.size() == 2; }));
    EXPECT_EQ(photos->calls.back(), "release:" + photoId);
}

TEST_F(ChatPhotosTest, AFailedUploadKeepsTheMessageUnsentWithThePhotosReason)
{
    photos->uploadFailure = "Хранилище фотографий заполнено.";
    const Json descriptor = photoDescriptor();
    const auto id = queuePhoto(descriptor, "");
    ASSERT_TRUE(spinUntil([&] {
        const auto all = messages(a, bob.id);
        return !a.service->draining(bob.id) && !all.empty()
            && all.front().map().contains("sendError");
    })) << photos->calls.size();
    const auto stuck = messages(a, bob.id).front();
    EXPECT_TRUE(stuck.pending());
    EXPECT_EQ(stuck.map().at("sendError"), "Хранилище фотографий заполнено.");
    EXPECT_TRUE(server().log("POST", posts()).isEmpty()) << "no message without its photo";
    const auto pending = settle(a.service->pendingPhotoIds());
    ASSERT_TRUE(pending.succeeded());
    EXPECT_EQ(*pending.value, (std::vector<std::string> {descriptor.at("id")}));

    // The photo store has room again: the retry sends both.
    photos->uploadFailure.reset();
    ASSERT_TRUE(settle(a.service->retryPending(bob.id, id)).succeeded());
    ASSERT_TRUE(sentAll(a, bob.id));
    EXPECT_EQ(server().log("POST", posts()).size(), 1);
    EXPECT_TRUE(settle(a.service->pendingPhotoIds()).value->empty());
}

} // namespace
