/*
 * Checks the client that uploads and downloads encrypted photos over HTTP. The first group runs it
 * against a scripted local server, to see what it sends, what it refuses without sending, and how
 * each answer becomes a result, a message or a callback. The second group lets two accounts
 * exchange a sealed photo through the account fixture. A request carries the device secret plus at
 * most one PIN authority, a grant or a proof, and answers are checked against the photo that was
 * asked for or sent.
 */
#include "account_side_fixture.h"
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/data/photos_api.h"
#include "features/photos/domain/photo_failure.h"
#include "local_http_server.h"
#include "photo_test_support.h"
#include "photo_vectors.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace photos::test {
namespace {

using api::test::jsonAnswer;
using api::test::LocalHttpServer;
using api::test::refusal;

// kLocked means that the PIN authority held cannot be used, and it raises no callback. kClosed
// means that the session has ended, by an expired lease, a 401 or a 403 with pinLocked, and it
// comes with a call of the pin callback.
const char kLocked[] = "Приложение заблокировано. Введите PIN.";
const char kClosed[] = "Сеанс защиты закрыт. Введите PIN.";
const char kNoConnection[] = "Нет связи с сервером. Не удалось передать фотографию.";
const char kDamaged[] = "Сервер вернул повреждённую фотографию.";
const char kUnverified[] = "Не удалось проверить ответ сервера о фотографии.";

std::shared_ptr<const core::SecretBytes> secret(std::size_t size, std::uint8_t fill)
{
    auto out = std::make_shared<core::SecretBytes>(size);
    std::fill(out->data(), out->data() + size, fill);
    return out;
}

// Right in version byte and length but not a real sealed photo. That is enough here, since the
// client checks the shape and leaves decryption to PhotoCrypto.
std::vector<std::uint8_t> sealedBlob(std::size_t size)
{
    std::vector<std::uint8_t> out(size, 9);
    out[0] = 0x01;
    return out;
}

// Waits 10 seconds, longer than the client's own timeouts of 5, so that a timeout in the client is
// reported as its failure.
template <typename T> std::string failureOf(QCoro::Task<T> task)
{
    auto outcome = settle(std::move(task), std::chrono::seconds(10));
    if (const auto failure = outcome.template failure<PhotoFailure>())
        return failure->message();
    return outcome.error ? "other failure" : "succeeded";
}

// Counts the two callbacks, so a test can tell that one was called, and how often, apart from the
// message.
struct Calls
{
    int pinChanged = 0;
    int keyChanged = 0;
};

class PhotosApiScripted : public ::testing::Test
{
protected:
    // Takes the address of the current server, so it has to be called after fresh(). The callbacks
    // count into this fixture, which therefore must outlive the client.
    std::unique_ptr<PhotosApi> client(std::shared_ptr<const core::SecretBytes> grant,
        std::shared_ptr<const core::SecretBytes> proof, bool leaseValid = true)
    {
        core::HttpClientOptions options;
        options.baseUrl = server->baseUrl();
        options.connectTimeout = options.sendTimeout = options.receiveTimeout
            = std::chrono::seconds(5);
        return std::make_unique<PhotosApi>(
            std::make_shared<core::HttpClient>(std::move(options)), "device-secret",
            [this] { ++calls.pinChanged; }, [this] { ++calls.keyChanged; }, std::move(grant),
            [leaseValid] { return leaseValid; }, std::move(proof));
    }

    // One scripted server per case: its last answer repeats, so a case never sees another's.
    void fresh(api::test::ScriptedAnswer answer)
    {
        server = std::make_unique<LocalHttpServer>();
        server->answerWith(std::move(answer));
    }

    std::unique_ptr<LocalHttpServer> server = std::make_unique<LocalHttpServer>();
    Calls calls;
    const std::string id = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
};

TEST_F(PhotosApiScripted, SendsTheOneAuthorityHeldAndNothingWhenLockedOrBothAreHeld)
{
    server->answerWith(jsonAnswer(R"({"ok":false,"photo":null})"));
    // The temporary client lives until the end of the full expression, and failureOf() has
    // finished the task by then.
    EXPECT_EQ(
        failureOf(client(secret(32, 1), nullptr)->get(id, {})), "Фотография больше недоступна.");
    ASSERT_EQ(server->received().size(), 1u);
    const auto &sent = server->received()[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, QByteArray("/api/v1/photos/") + id.c_str());
    EXPECT_EQ(sent.header("authorization"), QByteArray("Bearer device-secret"));
    // The grant travels as Base64 in its own header, and the proof header is absent, not empty.
    EXPECT_EQ(sent.header("x-pin-grant"), QByteArray(32, 1).toBase64());
    EXPECT_FALSE(sent.header("x-pin-proof"));
    EXPECT_EQ(calls.pinChanged, 0);

    // These requests must fail before reaching the network. An expired lease is the row that also
    // reports a change of the PIN state; the others just refuse.
    const struct
    {
        const char *why;
        std::shared_ptr<const core::SecretBytes> grant, proof;
        bool lease;
        const char *expected;
        int pinChanged;
    } locked[] = {
        {"proof and grant both held", secret(32, 1), secret(32, 2), true, kLocked, 0},
        {"grant wiped", secret(32, 0), nullptr, true, kLocked, 0},
        {"grant of 31 bytes", secret(31, 1), nullptr, true, kLocked, 0},
        {"proof wiped", nullptr, secret(32, 0), true, kLocked, 0},
        {"lease expired", secret(32, 1), nullptr, false, kClosed, 1},
    };
    for (const auto &c : locked) {
        calls = {};
        EXPECT_EQ(failureOf(client(c.grant, c.proof, c.lease)->get(id, {})), c.expected) << c.why;
        EXPECT_EQ(failureOf(client(c.grant, c.proof, c.lease)->upload(id, sealedBlob(45), 1, {})),
            c.expected)
            << c.why;
        // Each row makes two calls, a download and an upload, hence twice the count.
        EXPECT_EQ(calls.pinChanged, 2 * c.pinChanged) << c.why;
    }
    EXPECT_EQ(server->received().size(), 1u);
    // Bad input is refused before anything is sent.
    EXPECT_EQ(failureOf(client(nullptr, nullptr)->get("../x", {})), "Некорректная фотография.");
    // The blobs miss the range of 45 to 512041 bytes by one on either side or carry version 2, and
    // the key generation has to be at least 1.
    for (const auto &[why, blob, generation] : {std::tuple {"44 bytes", sealedBlob(44), 1},
             {"version 2", std::vector<std::uint8_t>(45, 2), 1},
             {"generation 0", sealedBlob(45), 0}, {"512042 bytes", sealedBlob(512042), 1}})
        EXPECT_EQ(failureOf(client(nullptr, nullptr)->upload(id, blob, generation, {})),
            "Некорректная фотография для отправки.")
            << why;
    EXPECT_EQ(server->received().size(), 1u);
}

TEST_F(PhotosApiScripted, ChecksDownloadAnswers)
{
    const auto b64 = [](const std::vector<std::uint8_t> &bytes) {
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), bytes.size()).toBase64();
    };
    // Builds the answer by hand, so that the id and the ciphertext can each be wrong on their own.
    const auto photo = [&](const std::string &photoId, const QByteArray &text) {
        return QByteArray(R"({"ok":true,"photo":{"photoId":")") + photoId.c_str()
            + R"(","ciphertext":")" + text + R"("}})";
    };
    // 46 bytes are 15 groups of three and one byte over, which gives the "==" ending. The third
    // character from the end carries two bits of that byte and four unused ones, which canonical
    // Base64 keeps at zero.
    auto paddingBits = b64(sealedBlob(46));
    paddingBits[paddingBits.size() - 3] = 'R'; // "...CQ==" -> "...CR==": same bytes, bits set
    // 512041 bytes make 682724 characters, so 682725 is refused by length alone. 512042 bytes give
    // the same 682724 characters, and the excess shows only in the decoded size. An answer that
    // says ok and also carries errors contradicts itself and is not believed, even when the errors
    // are empty.
    const struct
    {
        const char *why;
        QByteArray body;
        const char *expected;
    } cases[] = {
        {"45 bytes", photo(id, b64(sealedBlob(45))), "succeeded"},
        {"512041 bytes", photo(id, b64(sealedBlob(512041))), "succeeded"},
        {"682725 characters", photo(id, QByteArray(682725, 'A')), kDamaged},
        {"512042 bytes", photo(id, b64(sealedBlob(512042))), kDamaged},
        {"44 bytes", photo(id, b64(sealedBlob(44))), kDamaged},
        {"version 2", photo(id, b64(std::vector<std::uint8_t>(45, 2))), kDamaged},
        {"padding bits set", photo(id, paddingBits), kDamaged},
        {"stray character", photo(id, b64(sealedBlob(45)) + "_"), kDamaged},
        {"other id", photo("0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a", b64(sealedBlob(45))), kDamaged},
        {"no photo", R"({"ok":true})", kDamaged},
        {"ok with errors", R"({"ok":true,"errors":{},"photo":null})", kUnverified},
        {"not ok", R"({"ok":false,"photo":null,"errors":{"notFound":true}})",
            "Фотография больше недоступна."},
        {"no record", "", kUnverified},
        {"unreadable record", R"({"ok":"yes"})", kNoConnection},
    };
    for (const auto &c : cases) {
        // The server must be replaced before the client is built, or the request would go to the
        // previous row's answer.
        fresh(jsonAnswer(c.body));
        EXPECT_EQ(failureOf(client(nullptr, nullptr)->get(id, {})), c.expected) << c.why;
    }
}

TEST_F(PhotosApiScripted, MapsUploadAnswersAndRefusals)
{
    const auto blob = sealedBlob(100);
    // A confirmation counts if it names the id that was sent and its exact size of 100 bytes. When
    // several errors are set, keyChanged wins over storageFull and also calls the key callback. A
    // 403 is told apart by its code: pinLocked closes the session, while deviceRevoked gets the
    // general connection message and no callback.
    const struct
    {
        const char *why;
        api::test::ScriptedAnswer answer;
        const char *expected;
        int pinChanged, keyChanged;
    } cases[] = {
        {"confirmed",
            jsonAnswer(QByteArray(R"({"ok":true,"photo":{"photoId":")") + id.c_str()
                + R"(","size":100}})"),
            "succeeded", 0, 0},
        {"size one short",
            jsonAnswer(
                QByteArray(R"({"ok":true,"photo":{"photoId":")") + id.c_str() + R"(","size":99}})"),
            "Сервер подтвердил другую фотографию.", 0, 0},
        {"no photo", jsonAnswer(R"({"ok":true,"photo":null})"),
            "Сервер подтвердил другую фотографию.", 0, 0},
        {"ok with errors", jsonAnswer(R"({"ok":true,"photo":null,"errors":{}})"), kUnverified, 0,
            0},
        {"storage full and key changed",
            jsonAnswer(
                R"({"ok":false,"photo":null,"errors":{"storageFull":true,"keyChanged":true}})"),
            "История уничтожена на сервере.", 0, 1},
        {"storage full", jsonAnswer(R"({"ok":false,"photo":null,"errors":{"storageFull":true}})"),
            "На сервере временно нет места для фотографий. Повторите отправку позже.", 0, 0},
        {"rate limited", jsonAnswer(R"({"ok":false,"photo":null,"errors":{"rateLimited":true}})"),
            "Слишком много фотографий. Повторите отправку позже.", 0, 0},
        {"conflict", jsonAnswer(R"({"ok":false,"photo":null,"errors":{"photoConflict":true}})"),
            "Содержимое фотографии с этим идентификатором отличается.", 0, 0},
        {"invalid", jsonAnswer(R"({"ok":false,"photo":null,"errors":{"invalidPhoto":true}})"),
            "Сервер отклонил фотографию.", 0, 0},
        {"no flags", jsonAnswer(R"({"ok":false,"photo":null})"), "Сервер отклонил фотографию.", 0,
            0},
        {"403 pinLocked", refusal(403, "Forbidden", R"({"code":"pinLocked"})"), kClosed, 1, 0},
        {"403 deviceRevoked", refusal(403, "Forbidden", R"({"code":"deviceRevoked"})"),
            kNoConnection, 0, 0},
        {"401", refusal(401, "Unauthorized"), kClosed, 1, 0},
        {"429", refusal(429, "Too Many Requests"), "Слишком много запросов. Повторите позже.", 0,
            0},
        {"500", refusal(500, "Internal Server Error"), kNoConnection, 0, 0},
    };
    for (const auto &c : cases) {
        // Reset for each row, so that the counts belong to a single upload.
        calls = {};
        fresh(c.answer);
        EXPECT_EQ(failureOf(client(nullptr, secret(32, 3))->upload(id, blob, 2, {})), c.expected)
            << c.why;
        EXPECT_EQ(calls.pinChanged, c.pinChanged) << c.why;
        EXPECT_EQ(calls.keyChanged, c.keyChanged) << c.why;
    }
    // Looks at the request of the last row. The server answered it with 500, but it had still
    // received the complete body.
    const auto sent = QJsonDocument::fromJson(server->received().back().body).object();
    EXPECT_EQ(sent.value("keyGeneration").toInt(), 2);
    EXPECT_EQ(sent.value("ciphertext").toString().toStdString(),
        QByteArray(reinterpret_cast<const char *>(blob.data()), blob.size())
            .toBase64()
            .toStdString());
    // The authority was passed as the proof this time, so it goes out in the proof header.
    EXPECT_EQ(server->received().back().header("x-pin-proof"), QByteArray(32, 3).toBase64());

    // The answer is held back, so the upload is still waiting when it is cancelled after 50 ms,
    // well before the timeout of 5 seconds.
    fresh(api::test::heldAnswer());
    const core::CancelToken token;
    // The client outlives the request it is still answering.
    const auto uploader = client(nullptr, nullptr);
    auto pending = uploader->upload(id, blob, 2, token);
    // The timer holds a copy of the token, and cancelling the copy stops the upload that was given
    // the original, so copies share one state.
    QTimer::singleShot(50, [token] { token.cancel(); });
    EXPECT_EQ(failureOf(std::move(pending)), "Загрузка фотографии остановлена.");
}

// Adds nothing to its base; it gives these tests a suite name of their own.
class PhotosApiStandIn : public api::test::AccountSideTest
{
};

TEST_F(PhotosApiStandIn, OneAccountUploadsTheOtherOpens)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto crypto = PhotoCrypto::create();
    // Sealed locally. The upload passes the id, the blob and the generation, while the key stays
    // in the descriptor.
    const auto sealed = crypto->seal(EncodedPhoto {fromHex(kJpegHex), 3, 2});
    // Declared before the clients, whose callbacks refer to it.
    Calls calls;
    // Both clients hold a valid grant and a lease that never expires, so the PIN checks do not
    // interfere here.
    auto clientOf = [&](const api::test::TestAccount &account) {
        return PhotosApi(
            client(), account.secret, [&] { ++calls.pinChanged; }, [&] { ++calls.keyChanged; },
            secret(32, 5), [] { return true; }, nullptr);
    };
    auto uploader = clientOf(alice);
    EXPECT_EQ(failureOf(uploader.upload(sealed.descriptor.id(), sealed.bytes, 1, {})), "succeeded");
    // The same upload again is confirmed; other bytes under the id are refused.
    EXPECT_EQ(failureOf(uploader.upload(sealed.descriptor.id(), sealed.bytes, 1, {})), "succeeded");
    auto other = sealed.bytes;
    // Changes the last byte of the tag. Length and version stay valid, so the client sends the
    // blob and the refusal comes from the server's comparison with the stored one.
    other.back() ^= 1;
    EXPECT_EQ(failureOf(uploader.upload(sealed.descriptor.id(), other, 1, {})),
        "Содержимое фотографии с этим идентификатором отличается.");

    auto reader = clientOf(bob);
    auto fetched = settle(reader.get(sealed.descriptor.id(), {}));
    ASSERT_TRUE(fetched.succeeded());
    // The bytes must come back unchanged, as the tag would not verify otherwise.
    EXPECT_EQ(*fetched.value, sealed.bytes);
    EXPECT_EQ(toHex(crypto->open(sealed.descriptor, *fetched.value)), kJpegHex);
    EXPECT_EQ(failureOf(reader.get("0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a", {})),
        "Фотография больше недоступна.");
    // Neither a conflict nor a missing photo may look like a change of PIN or key.
    EXPECT_EQ(calls.pinChanged + calls.keyChanged, 0);
}

} // namespace
} // namespace photos::test
