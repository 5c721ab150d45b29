// PhotosApi against the stand-in server: uploads under a chosen id, downloads, the refusal flags,
// and cancellation.
#include "account_side_fixture.h"
#include "api/operations/photos_api.h"

using namespace api;
using namespace api::test;

namespace {

// Takes accounts, server and client from AccountSideTest and adds only the API under test.
class PhotosApiTest : public AccountSideTest
{
protected:
    // Builds a new PhotosApi on each call over the fixture's client, so tests share no API object.
    PhotosApi photos() const { return PhotosApi(client(), standardSerializers()); }
};

// A sealed photo: version byte 0x01 first.
std::string sealedPhoto(int bytes)
{
    // Random content makes two photos of the same size differ, which the conflict case below
    // relies on. The size must be at least 1, because the first byte is overwritten.
    QByteArray blob = randomBytes(bytes);
    blob[0] = 0x01;
    return blob.toBase64().toStdString();
}

// The cases run against one server and build on each other: bob's download needs alice's upload
// before it.
TEST_F(PhotosApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto api = photos();
    // Chosen by the client before the upload, so the same id can be expected in the path, in the
    // answer and in the later download.
    const auto photoId = newUuid();
    // The largest photo the clients send: its size is counted in bytes, not Base64 characters.
    const auto ciphertext = sealedPhoto(512041);

    // Each case pairs a call and the checks on its answer with the request the server should have
    // seen.
    const std::vector<OperationCase> cases = {
        {"uploadPhoto",
            [&] {
                const auto r = answer(api.uploadPhoto(photoId, {ciphertext, 4}, alice.auth()));
                // Stops this case before the dereferences below if the answer came without a
                // photo.
                ASSERT_TRUE(r.photo);
                EXPECT_EQ(r.photo->photoId, photoId);
                // As Base64 the same photo has 682724 characters (170681 groups of 4), so a size
                // counted on the text would fail here.
                EXPECT_EQ(r.photo->size, 512041);
            },
            [&] {
                return Seen {"PUT", QString::fromStdString("/api/v1/photos/" + photoId), {},
                    QJsonObject {
                        {"ciphertext", QString::fromStdString(ciphertext)}, {"keyGeneration", 4}},
                    alice.secret};
            }},
        {"getPhoto",
            [&] {
                // Bob did not upload the photo; any signed-in account that knows the id is
                // expected to read it in this test.
                const auto r = answer(api.getPhoto(photoId, bob.auth()));
                ASSERT_TRUE(r.photo);
                EXPECT_EQ(r.photo->ciphertext, ciphertext);
                EXPECT_FALSE(r.errors);
            },
            [&] {
                // A GET carries no body, which is expected as null, and the request must bear
                // bob's secret rather than alice's.
                return Seen {"GET", QString::fromStdString("/api/v1/photos/" + photoId), {},
                    QJsonValue::Null, bob.secret};
            }},
    };
    run(cases);
}

TEST_F(PhotosApiTest, RefusalsArriveAsTheirErrorFlags)
{
    const auto alice = signUp("alice");
    const auto api = photos();
    const auto taken = newUuid();
    // Occupies the id for the conflict case. These same values, 100 bytes and generation 1, are
    // accepted here, so each refused case differs from a good upload in one respect.
    answer(api.uploadPhoto(taken, {sealedPhoto(100), 1}, alice.auth()));
    const struct
    {
        const char *why;
        std::string id;
        UploadPhotoRequest request;
        std::string flag;
    } cases[] = {
        {"44 bytes", newUuid(), {sealedPhoto(44), 1}, "invalidPhoto"},
        {"generation 0", newUuid(), {sealedPhoto(100), 0}, "invalidPhoto"},
        {"an upper-case id", QString::fromStdString(newUuid()).toUpper().toStdString(),
            {sealedPhoto(100), 1}, "invalidPhoto"},
        {"a taken id with other content", taken, {sealedPhoto(100), 1}, "photoConflict"},
    };
    // Every upload goes through the same account, so a refusal comes from the id or the request
    // and not from who sends it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = answer(api.uploadPhoto(c.id, c.request, alice.auth()));
        EXPECT_EQ(r.photo, std::nullopt);
        // Compares the whole list of raised flags, so an extra flag fails as well as a missing
        // one.
        EXPECT_EQ(trueFlags(r.errors), std::vector<std::string> {c.flag});
    }
    const auto missing = answer(api.getPhoto(newUuid(), alice.auth()));
    EXPECT_EQ(missing.photo, std::nullopt);
    EXPECT_EQ(trueFlags(missing.errors), std::vector<std::string> {"notFound"});
}

TEST_F(PhotosApiTest, ACancelledTokenEndsTheCallAsCancelled)
{
    const auto alice = signUp("alice");
    // Holds the answer back so that the cancellation lands while the call is still open. Otherwise
    // the server could answer first.
    server().delayNext("GET", "/api/v1/photos/{id}", 3000);
    CallOptions options = alice.auth();
    // The token has to be in the options before the call, since the call receives them at that
    // point.
    options.cancelToken.emplace();
    auto task = photos().getPhoto(newUuid(), options);
    // Cancelled after the call is made but before settle() waits for it, so the outcome must be a
    // failure and not the late answer.
    options.cancelToken->cancel();
    const auto outcome = settle(std::move(task));
    const auto failure = outcome.failure<core::HttpFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), core::HttpFailureKind::Cancelled);
}

} // namespace
