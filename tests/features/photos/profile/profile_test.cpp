/*
 * Tests changes to the user's own profile at two levels. The ProfileController tests use a gateway
 * whose answers are held back by a shared Completion, which makes the busy state and failures
 * observable. The ProfileApi tests talk to a test server through the fixture's client and check
 * what is accepted from its answers. Throughout, settle() runs a task and reports its value,
 * failure or timeout. For controller changes the value is an optional message, and an empty one
 * means success.
 */
#include "account_side_fixture.h"
#include "core/session/completion.h"
#include "features/photos/avatars/avatar.h"
#include "features/photos/avatars/avatar_api.h"
#include "features/photos/profile/profile.h"

#include <QBuffer>
#include <QImage>

namespace photos::test {
namespace {

// Answers every change only when released, so a second change can arrive while one runs.
class HeldGateway : public ProfileGateway
{
public:
    QCoro::Task<Profile> load() override
    {
        // Loading does not wait for the gate, so a test can load first and then hold a change.
        auto copy = profile;
        co_return copy;
    }
    QCoro::Task<Profile> updateDisplayName(std::optional<std::string> name) override
    {
        // Counted before the wait, so a change still held is already visible as sent, and a
        // refused one leaves the count alone.
        ++sent;
        lastName = name;
        // The local shared pointer keeps the Completion alive while the coroutine is suspended on
        // it.
        auto gate = release;
        co_await *gate;
        // Looked at after the gate opens, so the failure arrives as a server's late answer would.
        if (fail)
            throw std::runtime_error("boom");
        auto out = profile;
        out.displayName = name;
        co_return out;
    }
    QCoro::Task<Profile> updateAvatar(std::vector<std::uint8_t>) override
    {
        ++sent;
        auto gate = release;
        co_await *gate;
        // The answer is a changed copy; the stored profile stays as it was, so one change does not
        // leak into the next answer.
        auto out = profile;
        out.avatarId = "0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a";
        co_return out;
    }
    QCoro::Task<Profile> deleteAvatar() override
    {
        ++sent;
        auto gate = release;
        co_await *gate;
        auto copy = profile;
        co_return copy;
    }

    Profile profile {
        "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f", "alice", std::nullopt, {}, std::nullopt};
    // Once fired it stays open, so a single fire() lets later changes through as well.
    std::shared_ptr<core::session::Completion> release
        = std::make_shared<core::session::Completion>();
    int sent = 0;
    bool fail = false;
    std::optional<std::string> lastName;
};

TEST(ProfileController, ASecondChangeWhileOneRunsIsRefusedVisibly)
{
    auto gateway = std::make_shared<HeldGateway>();
    auto cache = std::make_shared<AvatarCache>();
    ProfileController controller(gateway, cache);
    ASSERT_TRUE(settle(controller.load()).succeeded());

    auto first = controller.updateAvatar([] { return std::vector<std::uint8_t> {1, 2, 3}; });
    // Started and now waiting on the server: the busy flag is up.
    auto runner = settle(std::move(first), std::chrono::milliseconds(100));
    // Timing out is the expected result here, because nothing has opened the gate yet.
    EXPECT_TRUE(runner.timedOut);
    EXPECT_TRUE(controller.busy());
    const auto answer = settle(controller.updateDisplayName(QStringLiteral("Алиса")));
    // A refusal is an ordinary result carrying the busy text, not an exception.
    ASSERT_TRUE(answer.succeeded());
    EXPECT_EQ(*answer.value, QString::fromUtf8(ProfileController::kBusy));
    const auto deleted = settle(controller.deleteAvatar());
    EXPECT_EQ(*deleted.value, QString::fromUtf8(ProfileController::kBusy));
    // Still just the avatar: neither refused change reached the gateway.
    EXPECT_EQ(gateway->sent, 1);
    gateway->release->fire();
    // Opening the gate lets the first change finish, which lowers the busy flag and takes over the
    // returned profile.
    ASSERT_TRUE(spinUntil([&] { return !controller.busy(); }));
    EXPECT_EQ(controller.profile()->avatarId, "0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a");
    // The avatar just sent is shown at once, without a download.
    EXPECT_EQ(
        cache->get("0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a"), (std::vector<std::uint8_t> {1, 2, 3}));
}

TEST(ProfileController, NameRulesAndFailures)
{
    auto gateway = std::make_shared<HeldGateway>();
    // Opened in advance, so each change below is answered without being held.
    gateway->release->fire();
    ProfileController controller(gateway, nullptr);
    // 65 code units after trimming: refused here, nothing sent; spaces only: the name goes.
    const auto tooLong = settle(controller.updateDisplayName(QString(65, 'x')));
    // The outer optional says the task returned, the inner one that it returned an error text.
    ASSERT_TRUE(tooLong.value && tooLong.value->has_value());
    EXPECT_EQ(gateway->sent, 0);
    // 64 is the longest name let through, one less than the refused case above.
    EXPECT_EQ(*settle(controller.updateDisplayName(QString(64, 'x'))).value, std::nullopt);
    EXPECT_EQ(gateway->sent, 1);
    EXPECT_EQ(*settle(controller.updateDisplayName(QStringLiteral("   "))).value, std::nullopt);
    // The previous call left 64 letters here, so an empty value shows that the blank name was
    // really sent as a removal.
    EXPECT_EQ(gateway->lastName, std::nullopt);
    gateway->fail = true;
    // The user gets a fixed text; the exception's own "boom" is not shown.
    EXPECT_EQ(*settle(controller.updateDisplayName(QStringLiteral("Имя"))).value,
        QStringLiteral("Не удалось сохранить имя."));
    // A failure must lower the flag too, or every later change would be refused as busy.
    EXPECT_FALSE(controller.busy());
    // The bytes come from a function the controller calls, so preparing them can fail as well.
    // Unlike the gateway's error, the text of an AvatarFailure is passed on unchanged.
    EXPECT_EQ(*settle(controller.updateAvatar([]() -> std::vector<std::uint8_t> {
        throw AvatarFailure("Не удалось уменьшить фото.");
    })).value,
        QStringLiteral("Не удалось уменьшить фото."));
}

// Gives these tests their own suite name on top of the shared fixture.
class ProfileApiStandIn : public api::test::AccountSideTest
{
};

// Encoding the same picture gives the same bytes, so a test can call this again to compare with
// what was downloaded.
std::vector<std::uint8_t> smallJpeg()
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(qRgb(10, 120, 200));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return {out.begin(), out.end()};
}

TEST_F(ProfileApiStandIn, LoadsAndChangesTheOwnProfile)
{
    const auto alice = signUp("alice");
    ProfileApi api(client(), alice.id, alice.secret);
    auto loaded = settle(api.load());
    ASSERT_TRUE(loaded.succeeded());
    EXPECT_EQ(loaded.value->nickname, "alice");
    auto renamed = settle(api.updateDisplayName(std::string("Алиса")));
    ASSERT_TRUE(renamed.succeeded());
    EXPECT_EQ(renamed.value->displayName, "Алиса");
    auto cleared = settle(api.updateDisplayName(std::nullopt));
    ASSERT_TRUE(cleared.succeeded());
    EXPECT_EQ(cleared.value->displayName, std::nullopt);
    auto withAvatar = settle(api.updateAvatar(smallJpeg()));
    ASSERT_TRUE(withAvatar.succeeded());
    EXPECT_TRUE(withAvatar.value->avatarId);
    // Another account sees the new avatar, checked before it is decoded.
    const auto bob = signUp("bob");
    AvatarApi avatars(client(), bob.secret);
    auto seen = settle(avatars.load(alice.id, *withAvatar.value->avatarId));
    ASSERT_TRUE(seen.succeeded());
    // Two layers: the request succeeded, and it also found an avatar. After the deletion below,
    // the request still succeeds but the inner optional is empty.
    ASSERT_TRUE(*seen.value);
    EXPECT_EQ(**seen.value, smallJpeg());
    auto without = settle(api.deleteAvatar());
    ASSERT_TRUE(without.succeeded());
    EXPECT_EQ(without.value->avatarId, std::nullopt);
    auto gone = settle(avatars.load(alice.id, *withAvatar.value->avatarId));
    ASSERT_TRUE(gone.succeeded());
    EXPECT_EQ(*gone.value, std::nullopt);
    // Another account's id in the answer is refused.
    ProfileApi wrong(client(), "0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a", alice.secret);
    // Alice's secret is valid, so the server answers with her profile; it is the client that
    // notices the id is not the one it was built with.
    const auto refused = settle(wrong.load()).failure<ProfileFailure>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "Не удалось проверить ответ сервера.");
    // Here the id is right but the secret is unknown, which must lead to a different message from
    // a malformed answer.
    ProfileApi stranger(client(), alice.id, "not-a-secret");
    const auto unknown = settle(stranger.load()).failure<ProfileFailure>();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->message(), "Сервер не подтвердил аккаунт. Данные на устройстве сохранены.");
}

TEST_F(ProfileApiStandIn, TakesAnAvatarIdOnlyInTheIdentifierForm)
{
    const auto alice = signUp("alice");
    ProfileApi api(client(), alice.id, alice.secret);
    // The version is the first digit of the third group and the variant the first of the fourth:
    // "9e8a" and "cb6c" fail where "4e8a" and "9b6c" pass. The all-zero and all-f forms are
    // accepted despite their digits there.
    const struct
    {
        const char *why;
        const char *avatarId;
        bool taken;
    } cases[] = {
        {"lower case", "0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a", true},
        {"upper case", "0B5E3C1A-7D2F-4E8A-9B6C-1F2E3D4C5B6A", true},
        {"all zero", "00000000-0000-0000-0000-000000000000", true},
        {"all f", "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"version 9", "0b5e3c1a-7d2f-9e8a-9b6c-1f2e3d4c5b6a", false},
        {"variant c", "0b5e3c1a-7d2f-4e8a-cb6c-1f2e3d4c5b6a", false},
        {"no hyphens", "0b5e3c1a7d2f4e8a9b6c1f2e3d4c5b6a", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The prepared answer serves one request, so it is set again before each load. Everything
        // but the avatar id is valid, which leaves the id as the only ground for refusal.
        server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/profile"), 200,
            QJsonObject {{"ok", true},
                {"profile",
                    QJsonObject {{"id", QString::fromStdString(alice.id)}, {"nickname", "alice"},
                        {"displayName", QJsonValue()}, {"createdAt", "2026-01-01T00:00:00Z"},
                        {"avatarId", c.avatarId}}}});
        const auto loaded = settle(api.load());
        if (c.taken) {
            ASSERT_TRUE(loaded.succeeded());
            // The id is kept as received; upper case is not folded to lower.
            EXPECT_EQ(loaded.value->avatarId, c.avatarId);
        } else {
            const auto refused = loaded.failure<ProfileFailure>();
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->message(), "Не удалось проверить ответ сервера.");
        }
    }
}

} // namespace
} // namespace photos::test
