#include "account_side_fixture.h"
#include "api/operations/accounts_api.h"
#include "api/serializer_registry.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/avatars/avatar.h"
#include "features/photos/avatars/avatar_api.h"
#include "features/photos/avatars/avatar_pipeline.h"
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/data/photo_cache.h"
#include "features/photos/data/photos_api.h"
#include "features/photos/profile/profile.h"
#include "photo_runtime_fakes.h"

#include <QTemporaryDir>

namespace photos::test {
namespace {

// Makes a 32-byte secret with the same value in each byte. It is filled first and then returned as
// const, so its users can share it.
std::shared_ptr<const core::SecretBytes> filled(std::uint8_t value)
{
    auto out = std::make_shared<core::SecretBytes>(32);
    std::fill(out->data(), out->data() + 32, value);
    return out;
}

// Two accounts on the stand-in server, each with its own cache directory.
class TwoAccountsStandIn : public api::test::AccountSideTest
{
protected:
    // The account id selects the cache folder and its secret signs in the client. No exporter is
    // set, so these runtimes are not fit for save().
    std::shared_ptr<PhotoRuntime> runtimeOf(const api::test::TestAccount &account)
    {
        PhotoRuntime::Parts parts;
        parts.cache = std::make_shared<PhotoCache>(
            photoCacheDirectory(temp.path().toStdString(), account.id, 1));
        parts.crypto = PhotoCrypto::create();
        parts.client = std::make_shared<PhotosApi>(
            client(), account.secret, [] {}, [] {}, filled(5), [] { return true; }, nullptr);
        parts.policy = std::make_shared<PhotoNetworkPolicy>(std::make_shared<FakeMonitor>());
        return std::make_shared<PhotoRuntime>(account.id, 1, std::move(parts), [] { return true; });
    }

    QTemporaryDir temp;
};

TEST_F(TwoAccountsStandIn, APhotoSealedByOneIsOpenedByTheOther)
{
    const auto alice = signUp("alice.photo");
    const auto bob = signUp("bob.photo");
    auto sender = runtimeOf(alice);
    auto receiver = runtimeOf(bob);

    const auto descriptor = settle(sender->prepare(pickedJpeg(1024, 768)));
    ASSERT_TRUE(descriptor.succeeded());
    ASSERT_TRUE(settle(sender->upload(*descriptor.value)).succeeded());

    // The receiver's cache is empty, so this load has to go to the server. The sender's load below
    // can be automatic because prepare() left the photo in its cache.
    const auto opened = settle(receiver->load(*descriptor.value, true));
    ASSERT_TRUE(opened.succeeded());
    ASSERT_TRUE(opened.value->has_value());
    const auto own = settle(sender->load(*descriptor.value, false));
    EXPECT_EQ(**opened.value, **own.value) << "the same JPEG on both sides";

    // What travelled is the sealed blob: bob's cached copy is alice's, not the JPEG.
    const auto sealedAtAlice = settle(sender->cache()->get(descriptor.value->id()));
    const auto sealedAtBob = settle(receiver->cache()->get(descriptor.value->id()));
    ASSERT_TRUE(sealedAtBob.value->has_value());
    EXPECT_EQ(**sealedAtBob.value, **sealedAtAlice.value);
    // The blob is 41 bytes longer than the JPEG, as sealing adds to it.
    EXPECT_EQ(sealedAtBob.value->value().size(), (*own.value)->size() + 41);
    const auto &blob = sealedAtBob.value->value();
    const auto &jpeg = **own.value;
    // Looks for the first 64 bytes of the JPEG anywhere in the blob. A picture stored unsealed
    // behind a header would match.
    EXPECT_EQ(std::search(blob.begin(), blob.end(), jpeg.begin(), jpeg.begin() + 64), blob.end())
        << "no plain JPEG inside";
}

TEST_F(TwoAccountsStandIn, NameAndAvatarChangesReachTheOtherAccount)
{
    const auto alice = signUp("alice.profile");
    const auto bob = signUp("bob.profile");
    // Shared with the controller, so the test can see the new avatar there without a download.
    auto cache = std::make_shared<AvatarCache>();
    ProfileController profile(
        std::make_shared<ProfileApi>(client(), alice.id, alice.secret), cache);
    ASSERT_TRUE(settle(profile.load()).succeeded());
    // Updates answer with an optional that is empty on success.
    EXPECT_EQ(*settle(profile.updateDisplayName(QStringLiteral("Алиса"))).value, std::nullopt);

    const auto normalized = settle(normalizeAvatar(pickedJpeg(900, 600)));
    ASSERT_TRUE(normalized.succeeded());
    // 900 and 600 repeat the size of the picture made above.
    const auto crop = avatarCropOf(1, 0, 0, 900, 600, 300);
    EXPECT_EQ(*settle(profile.updateAvatar(normalized.value->bytes, crop)).value, std::nullopt);
    ASSERT_TRUE(profile.profile()->avatarId);
    const auto avatarId = *profile.profile()->avatarId;
    const auto sent = cache->get(avatarId);
    ASSERT_TRUE(sent) << "in the own cache at once";

    // Bob finds alice with her new name and avatar, and loads exactly that picture.
    const api::AccountsApi accounts(client(), api::standardSerializers());
    // The search runs as bob and uses only the start of the name. "alice.prof" matches
    // alice.profile but not bob.profile, hence exactly one result.
    auto found = settle(accounts.searchUsers("alice.prof", bob.auth()));
    ASSERT_TRUE(found.succeeded());
    ASSERT_TRUE(found.value->record);
    ASSERT_EQ(found.value->record->users.size(), 1u);
    const auto &seen = found.value->record->users[0];
    EXPECT_EQ(seen.displayName, std::optional<std::string>("Алиса"));
    EXPECT_EQ(seen.avatarId, std::optional<std::string>(avatarId));
    AvatarApi avatars(client(), bob.secret);
    // Loaded with bob's secret and without the controller's cache, so the picture has to come from
    // the server.
    const auto loaded = settle(avatars.load(alice.id, avatarId));
    ASSERT_TRUE(loaded.succeeded());
    EXPECT_EQ(*loaded.value, sent);
}

} // namespace
} // namespace photos::test
