// The chat engine and the account's photos: a queued photo is kept, goes up just before the
// message that names it and is let go once that is sent; a failed upload keeps the message unsent
// with the photo's reason; a photo is let go only when no message still being sent, in any chat,
// names it.
#include "chat_engine_fixture.h"
#include "features/chats/application/chat_service_keys.h"
#include "recording_photos.h"

#include <algorithm>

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
    std::string queuePhoto(
        const Json &descriptor, const std::string &caption, const std::string &to = {})
    {
        QueueOptions options;
        options.photo = descriptor;
        auto queued = settle(a.service->queueSend(to.empty() ? bob.id : to, caption, options));
        EXPECT_TRUE(queued.succeeded()) << failureText(queued.error);
        return queued.succeeded() ? *queued.value : std::string();
    }
    long releases(const std::string &photoId) const
    {
        return std::count(photos->calls.begin(), photos->calls.end(), "release:" + photoId);
    }

    std::shared_ptr<RecordingPhotos> photos = std::make_shared<RecordingPhotos>();
};

TEST_F(ChatPhotosTest, AQueuedPhotoIsKeptGoesUpFirstAndIsLetGoOnceSent)
{
    const Json descriptor = photoDescriptor();
    const std::string photoId = descriptor.at("id");
    const auto id = queuePhoto(descriptor, "закат");
    EXPECT_EQ(photos->calls.front(), "retain:" + photoId) << "kept from the moment it is queued";
    ASSERT_TRUE(sentAll(a, bob.id));
    // The confirmed send lets the photo go now, not at the next start.
    ASSERT_TRUE(spinUntil([&] { return releases(photoId) == 1; }));
    EXPECT_EQ(photos->calls,
        (std::vector<std::string> {
            "retain:" + photoId, "upload:" + photoId + " posts:0", "release:" + photoId}));
    const auto posted = server().log("POST", posts());
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0].toObject()["body"].toObject()["photoId"].toString().toStdString(), photoId);
    inbox(b);
    const auto got = messages(b, alice.id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].photoId(), photoId);

    // A text message keeps or uploads nothing; deleting the photo message lets its photo go.
    photos->calls.clear();
    send(a, bob.id, "без фото");
    ASSERT_TRUE(sentAll(a, bob.id));
    ASSERT_TRUE(settle(a.service->deleteForMe(bob.id, id)).succeeded());
    ASSERT_TRUE(spinUntil([&] { return !photos->calls.empty(); }));
    EXPECT_EQ(photos->calls, (std::vector<std::string> {"release:" + photoId}));
}

// The chat list tells a photo from a message on both sides, caption or not, and a later text
// message takes the mark away again.
TEST_F(ChatPhotosTest, TheChatListMarksALastPhotoOnBothSides)
{
    const auto previewOf = [](Device &device, const std::string &peer) {
        auto previews = settle(device.service->previews());
        EXPECT_TRUE(previews.succeeded());
        return previews.succeeded() ? (*previews.value)[peer] : ChatPreview {};
    };
    for (const std::string caption : {"", "закат"}) {
        SCOPED_TRACE(caption.empty() ? "no caption" : "caption");
        queuePhoto(photoDescriptor(), caption);
        const auto queued = previewOf(a, bob.id);
        EXPECT_TRUE(queued.photo) << "queued";
        EXPECT_EQ(queued.text, caption.empty() ? std::string(kPhotoPlaceholder) : caption);
        ASSERT_TRUE(sentAll(a, bob.id));
        EXPECT_TRUE(previewOf(a, bob.id).photo) << "sent";
        inbox(b);
        const auto received = previewOf(b, alice.id);
        EXPECT_TRUE(received.photo) << "received";
        EXPECT_EQ(received.text, caption.empty() ? std::string(kPhotoPlaceholder) : caption);
    }
    send(a, bob.id, "без фото");
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    EXPECT_FALSE(previewOf(a, bob.id).photo);
    EXPECT_FALSE(previewOf(b, alice.id).photo);
}

// A forward carries the photo into another chat: until that one is sent, neither the send,
// the deletion nor the expiry of the first message lets the photo go.
TEST_F(ChatPhotosTest, APhotoStaysWhileAMessageOfAnotherChatStillSendsIt)
{
    const auto carol = signUp("carol");
    befriend(alice, carol); // Carol has published no keys yet: the message to her waits
    const Json descriptor = photoDescriptor();
    const std::string photoId = descriptor.at("id");
    const auto waiting = queuePhoto(descriptor, "пересылка", carol.id);
    ASSERT_TRUE(spinUntil([&] {
        const auto all = messages(a, carol.id);
        return !a.service->draining(carol.id) && !all.empty()
            && all.front().map().contains("sendError");
    }));

    const auto kept = queuePhoto(descriptor, "первое");
    const auto expiring = queuePhoto(descriptor, "второе");
    ASSERT_TRUE(sentAll(a, bob.id));
    ASSERT_TRUE(settle(a.service->deleteForMe(bob.id, kept)).succeeded());
    const auto key = keys::message(bob.id, alice.id, expiring);
    auto stored = *record(a, key);
    stored["expiresAt"] = "2000-01-01T00:00:00.000Z";
    settle(a.vault->update([&](VaultTransaction &tx) { tx.write(key, stored); }));
    ASSERT_TRUE(settle(a.service->view(bob.id)).succeeded());
    ASSERT_FALSE(record(a, key)) << "the expired message is purged";
    EXPECT_FALSE(spinUntil([&] { return releases(photoId) > 0; }, std::chrono::milliseconds(300)))
        << "still named by the message to Carol";

    auto c = device(carol);
    ASSERT_TRUE(settle(c.service->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(settle(a.service->retryPending(carol.id, waiting)).succeeded());
    ASSERT_TRUE(sentAll(a, carol.id));
    ASSERT_TRUE(spinUntil([&] { return releases(photoId) == 1; }));
    stop(c);
}

TEST_F(ChatPhotosTest, APhotoUploadedAsTheAccountLocksSendsNoMessage)
{
    photos->beforeUpload = [this](const std::string &) {
        settle(a.service->dispose());
        return std::string();
    };
    queuePhoto(photoDescriptor(), "закат");
    ASSERT_TRUE(spinUntil([&] { return a.service->idle(); }));
    EXPECT_TRUE(server().log("POST", posts()).isEmpty()) << "nothing posted after the lock";
    const auto left = messages(a, bob.id);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.front().pending());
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
