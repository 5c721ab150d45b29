#include "core/id/uuid.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contact_requests/crypto/sodium_request_greeting_crypto.h"
#include "features/contact_requests/data/contact_requests_api.h"
#include "features/contacts/domain/contact.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace contact_requests;
using contacts::ContactFailure;

namespace {

// Expected where the status is 200 but the body breaks a rule, as opposed to a refusal the server
// states in its flags.
const std::string kMalformed = "Не удалось проверить ответ сервера.";

StandInServer &server()
{
    return StandInServer::shared();
}

// The failure's message, "" on success.
template <typename T> std::string failureOf(const testing_support::Outcome<T> &outcome)
{
    if (outcome.succeeded())
        return {};
    const auto failure = outcome.template failure<ContactFailure>();
    // A failure of another type gets a text that no test expects, so it cannot pass for a
    // ContactFailure.
    return failure ? failure->message() : std::string("other failure");
}

// The account is activated locally and then made known to the server with the same id and device
// secret, so a Side built from the result can sign in as it.
accounts::StoredAccount registered(const char *nickname)
{
    const auto account = accounts::StoredAccount::pending(nickname, std::nullopt)
                             .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
    server().addAccount(QString::fromStdString(account.id),
        QString::fromUtf8(account.deviceSecret.text()), {{"nickname", nickname}});
    return account;
}

// A container per account, as on two computers.
struct Side
{
    explicit Side(const accounts::StoredAccount &account)
        : account(account)
    {
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(account));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        gateway = container.read(contactRequestsGatewayProvider);
    }
    accounts::StoredAccount account;
    core::state::Container container;
    // Declared last and so released first, before the container it was read from.
    std::shared_ptr<ContactRequestsGateway> gateway;
};

// Builds an entry that passes the page checks as it stands, with the optional members present as
// null. Tests change one member at a time, so the changed one explains the refusal.
QJsonObject requestEntry(const std::string &id, const std::string &sender,
    const std::string &recipient, const QString &status = QStringLiteral("pending"))
{
    return {{"id", QString::fromStdString(id)}, {"senderId", QString::fromStdString(sender)},
        {"recipientId", QString::fromStdString(recipient)}, {"nickname", "peer"},
        {"displayName", QJsonValue()}, {"avatarId", QJsonValue()}, {"status", status},
        {"createdAt", "2026-12-01T10:00:00Z"}, {"expiresAt", "2026-12-31T10:00:00Z"},
        {"consentId", QJsonValue()}, {"greeting", QJsonValue()}, {"senderKey", QJsonValue()},
        {"recipientKey", QJsonValue()}};
}

class ContactRequestsApiTest : public ::testing::Test
{
protected:
    // The server object is shared by the whole process, so it is reset before each test to keep
    // accounts and queued answers apart.
    void SetUp() override { server().reset(); }
};

} // namespace

TEST_F(ContactRequestsApiTest, ARequestWithAGreetingTravelsAndOpensOnTheOtherSide)
{
    Side vera(registered("vera"));
    Side oleg(registered("oleg"));
    const auto crypto = SodiumRequestGreetingCrypto::create();
    const auto veraKey = crypto->generateKey();
    const auto olegKey = crypto->generateKey();
    // No previous key is named, as this is the first key either account publishes.
    ASSERT_EQ(failureOf(settle(vera.gateway->publishKey({veraKey.key, std::nullopt}))), "");
    ASSERT_EQ(failureOf(settle(oleg.gateway->publishKey({olegKey.key, std::nullopt}))), "");

    const auto published = settle(vera.gateway->key(oleg.account.id));
    // Two layers are checked: the call succeeded, and the server has a key. An account without a
    // key also succeeds, but with an empty inner value.
    ASSERT_TRUE(published.succeeded() && published.value->has_value());
    EXPECT_EQ(**published.value, olegKey.key);

    // The id is chosen before sealing because it becomes part of the sealed plaintext. The same id
    // has to be sent, or the greeting would not open on the other side.
    const std::string requestId = core::Uuid::generate().toString();
    const auto greeting = crypto->encrypt(
        "Привет, это Вера", oleg.account.id, olegKey.key, requestId, vera.account.id, veraKey);
    const auto sent
        = settle(vera.gateway->send({requestId, vera.account.id, oleg.account.id, greeting}));
    ASSERT_EQ(failureOf(sent), "");
    EXPECT_EQ(sent.value->peer.id, oleg.account.id);
    EXPECT_EQ(sent.value->peer.nickname, "oleg");

    // The flag picks the list: true reads the incoming requests and false the outgoing ones.
    const auto incoming = settle(oleg.gateway->requests(std::nullopt, true));
    ASSERT_EQ(failureOf(incoming), "");
    ASSERT_EQ(incoming.value->items.size(), 1u);
    const ContactRequest &received = incoming.value->items[0];
    EXPECT_EQ(received.peer.nickname, "vera");
    ASSERT_TRUE(received.greeting && received.senderKey && received.recipientKey);
    // Apart from the reader's own id and material, all arguments come from the received request,
    // so this also shows that the keys and ids survived the trip through the server.
    const auto text
        = crypto->decrypt(EncryptedRequestGreeting::fromJson(*received.greeting), oleg.account.id,
            olegKey, received.recipientId, RequestPublicKey::fromJson(*received.recipientKey),
            received.id, received.senderId, RequestPublicKey::fromJson(*received.senderKey));
    EXPECT_EQ(text, "Привет, это Вера");

    EXPECT_TRUE(*settle(oleg.gateway->exists(requestId)).value);
    const auto accepted = settle(oleg.gateway->decide(requestId, RequestAction::accept));
    ASSERT_EQ(failureOf(accepted), "");
    EXPECT_EQ(accepted.value->status, ContactRequestStatus::accepted);
    EXPECT_TRUE(accepted.value->consentId.has_value());
    // A decided request is final: rejecting it after it was accepted fails.
    const auto again = settle(oleg.gateway->decide(requestId, RequestAction::reject));
    EXPECT_FALSE(again.succeeded());
}

TEST_F(ContactRequestsApiTest, MissingThingsAreNoneAndRefusalsCarryTheirCode)
{
    Side vera(registered("vera"));
    Side oleg(registered("oleg"));
    const auto key = settle(vera.gateway->key(oleg.account.id));
    ASSERT_EQ(failureOf(key), "");
    EXPECT_FALSE(key.value->has_value()) << "no published key is none, not a failure";
    const auto unknown = core::Uuid::generate().toString();
    // Reading an unknown request succeeds with nothing, while deciding on it below is a failure
    // with a server code. Callers have to handle the two differently.
    const auto got = settle(vera.gateway->get(unknown));
    ASSERT_EQ(failureOf(got), "");
    EXPECT_FALSE(got.value->has_value());
    const auto decided = settle(vera.gateway->decide(unknown, RequestAction::cancel));
    EXPECT_EQ(failureOf(decided), "Запрос или пользователь больше недоступен.");
    EXPECT_EQ(decided.template failure<ContactFailure>()->serverCode(), "requestUnavailable");

    // The server knows a control-route account's profile once its secret was seen.
    ASSERT_EQ(failureOf(settle(oleg.gateway->blocked(std::nullopt))), "");
    ASSERT_EQ(failureOf(settle(vera.gateway->block(oleg.account.id, true))), "");
    const auto blocked = settle(vera.gateway->blocked(std::nullopt));
    ASSERT_EQ(failureOf(blocked), "");
    ASSERT_EQ(blocked.value->items.size(), 1u);
    EXPECT_EQ(blocked.value->items[0].nickname, "oleg");
    ASSERT_EQ(failureOf(settle(vera.gateway->block(oleg.account.id, false))), "");
}

TEST_F(ContactRequestsApiTest, TheEnvelopeAndEveryPageAreCheckedAsAWhole)
{
    Side vera(registered("vera"));
    const std::string me = vera.account.id;
    const std::string other = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
    // Pads the number to twelve decimal digits, so 1 ends in 000000000001 and 51 in 000000000051.
    // The ids stay well formed and distinct.
    const auto id = [](int n) {
        return QStringLiteral("3f6b1c2d-8e4a-4b5c-9d6e-%1")
            .arg(n, 12, 10, QLatin1Char('0'))
            .toStdString();
    };
    QJsonArray fifty;
    for (int i = 1; i <= 50; ++i)
        fifty.append(requestEntry(id(i), other, me));
    QJsonArray fiftyOne = fifty;
    // Fifty entries fill a page; this one makes it too long, and then the page is refused as a
    // whole instead of being cut to fifty.
    fiftyOne.append(requestEntry(id(51), other, me));
    // The base body is a valid last page: no more entries and no cursor. The second argument
    // replaces or adds members, so a row can make hasMore and nextCursor disagree, which is
    // refused in both directions.
    const auto page = [](const QJsonArray &items, const QJsonObject &more = {}) {
        QJsonObject body {{"requests", items}, {"hasMore", false}, {"ok", true}};
        for (auto it = more.begin(); it != more.end(); ++it)
            body[it.key()] = it.value();
        return body;
    };
    const auto changed = [&](const char *key, const QJsonValue &value) {
        QJsonObject entry = requestEntry(id(1), other, me);
        entry[key] = value;
        return page({entry});
    };
    // Two flags are true and the expected failure is the first of them, keyStale. QJsonObject
    // keeps its members sorted by key, so the order follows the names and not the way this is
    // written.
    const QJsonObject refusedFlags {
        {"invalidUser", false}, {"keyStale", true}, {"limitReached", true}};
    // Each bad entry spoils its whole page. A display name is limited in UTF-16 units: 64 Cyrillic
    // letters pass although they take 128 bytes in UTF-8. The expiry must be later than the
    // creation, so equal times fail. In an id, the first digit of the third group is its version
    // and that of the fourth its variant; wrong ones fail, while upper case and the all-zero
    // consent id pass.
    const struct
    {
        const char *why;
        int status;
        QJsonValue body;
        std::string failure;
        // Left empty, the code is not compared, so a row that expects only a message need not name
        // one.
        std::optional<std::string> code = std::nullopt;
    } cases[] = {
        {"fifty", 200, page(fifty, {{"hasMore", true}, {"nextCursor", "c2"}}), ""},
        {"fifty-one", 200, page(fiftyOne), kMalformed},
        {"ok with an all-false errors record", 200,
            page({}, {{"errors", QJsonObject {{"invalidUser", false}}}}), kMalformed},
        {"the first true flag in member order", 200,
            page({}, {{"ok", false}, {"errors", refusedFlags}}),
            "Ключ приветствия изменился. Повторите отправку.", "keyStale"},
        {"refused without a true flag", 200,
            page({}, {{"ok", false}, {"errors", QJsonObject {{"invalidUser", false}}}}),
            kMalformed},
        {"refused without errors", 200, page({}, {{"ok", false}}), kMalformed},
        {"more with an empty cursor", 200, page({}, {{"hasMore", true}, {"nextCursor", ""}}),
            kMalformed},
        {"no more with a cursor", 200, page({}, {{"nextCursor", "c2"}}), kMalformed},
        {"an accepted request", 200, page({requestEntry(id(1), other, me, "accepted")}),
            kMalformed},
        {"a request twice", 200,
            page({requestEntry(id(1), other, me), requestEntry(id(1), other, me)}), kMalformed},
        {"another recipient", 200, page({requestEntry(id(1), other, id(9))}), kMalformed},
        {"an outgoing one in the incoming list", 200, page({requestEntry(id(1), me, other)}),
            kMalformed},
        {"expires when made", 200, changed("expiresAt", "2026-12-01T10:00:00Z"), kMalformed},
        {"an unknown status", 200, changed("status", "waiting"), kMalformed},
        {"a display name of 64 units", 200, changed("displayName", QString(64, u'я')), ""},
        {"a display name of 65 units", 200, changed("displayName", QString(65, u'я')), kMalformed},
        {"an all-zero consent id", 200,
            changed("consentId", "00000000-0000-0000-0000-000000000000"), ""},
        {"a bad consent id", 200, changed("consentId", "consent"), kMalformed},
        {"an upper-case request id", 200,
            page({requestEntry("3F6B1C2D-8E4A-4B5C-9D6E-000000000001", other, me)}), ""},
        {"a request id of version 9", 200,
            page({requestEntry("3f6b1c2d-8e4a-9b5c-9d6e-000000000001", other, me)}), kMalformed},
        {"a sender id of variant c", 200,
            page({requestEntry(id(1), "5e6f7a8b-9c0d-4e1f-c2b3-c4d5e6f7a8b9", me)}), kMalformed},
        {"a consent id of version f", 200,
            changed("consentId", "3f6b1c2d-8e4a-fb5c-9d6e-000000000001"), kMalformed},
        {"an avatar id of variant 7", 200,
            changed("avatarId", "3f6b1c2d-8e4a-4b5c-7d6e-000000000001"), kMalformed},
        {"401", 401, QJsonObject {{"code", "unauthorized"}}, "Сервер не подтвердил аккаунт."},
        {"500", 500, QJsonObject {{"ok", false}},
            "Не удалось связаться с сервером. Сохранённую попытку можно повторить."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Queued inside the loop, one answer for the one call that follows, so no row sees the
        // body of another.
        server().answerNext(QStringLiteral("GET"),
            QStringLiteral("/api/v1/contact-requests/incoming"), c.status, c.body);
        const auto listed = settle(vera.gateway->requests(std::nullopt, true));
        EXPECT_EQ(failureOf(listed), c.failure);
        if (c.code) {
            EXPECT_EQ(listed.template failure<ContactFailure>()->serverCode(), c.code);
        }
    }
}

TEST_F(ContactRequestsApiTest, RetryTimesComeFromTheAnswerOrTheRetryAfterHeader)
{
    Side vera(registered("vera"));
    const auto requestId = core::Uuid::generate().toString();
    // The refusal comes with status 200 and carries its time in the body. The path ends in a
    // wildcard that stands for the request id.
    server().answerNext(QStringLiteral("PUT"), QStringLiteral("/api/v1/contact-requests/*"), 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"retryLater", true}}},
            {"retryAt", "2026-12-20T08:00:00Z"}});
    // No greeting is set: an attempt without one can be sent too.
    RequestSendAttempt attempt;
    attempt.requestId = requestId;
    attempt.senderId = vera.account.id;
    attempt.recipientId = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
    const auto refused = settle(vera.gateway->send(attempt));
    ASSERT_EQ(failureOf(refused), "Повторный запрос пока недоступен.");
    EXPECT_EQ(refused.template failure<ContactFailure>()->retryAt(),
        core::UtcTime::parse("2026-12-20T08:00:00Z"));

    // The answer is scripted as a whole object because it needs a response header, which the
    // shorter answerNext calls here do not carry. The body has no retry time, so the header is the
    // only source.
    QJsonObject throttled {{"status", 429}, {"body", QJsonObject {{"ok", false}}},
        {"headers", QJsonObject {{"retry-after", "30"}}}, {"method", "GET"},
        {"path", "/api/v1/contact-requests/outgoing"}};
    server().script(throttled);
    // Taken before the call, so the measured gap includes the time the call itself takes.
    const auto before = core::UtcTime::now();
    const auto listed = settle(vera.gateway->requests(std::nullopt, false));
    ASSERT_EQ(failureOf(listed), "Слишком много запросов. Повторите позже.");
    const auto at = listed.template failure<ContactFailure>()->retryAt();
    ASSERT_TRUE(at);
    const auto seconds = (at->microsecondsSinceEpoch() - before.microsecondsSinceEpoch()) / 1e6;
    // The header asks for 30 seconds. One second is allowed below that for rounding and two above
    // it for the request to finish.
    EXPECT_GE(seconds, 29.0);
    EXPECT_LE(seconds, 32.0);
}

TEST_F(ContactRequestsApiTest, APublishedKeyMustBeEchoedBack)
{
    Side vera(registered("vera"));
    const auto key = SodiumRequestGreetingCrypto::create()->generateKey().key;
    // The echo repeats the right key id and version but holds the public half of another fresh
    // key, so comparing ids alone would accept it.
    QJsonObject echoed {{"keyId", QString::fromStdString(key.keyId)},
        {"publicKey",
            QString::fromStdString(
                SodiumRequestGreetingCrypto::create()->generateKey().key.publicKey)},
        {"protocolVersion", 1}};
    server().answerNext(QStringLiteral("PUT"), QStringLiteral("/api/v1/profile/request-key"), 200,
        QJsonObject {{"key", echoed}, {"ok", true}});
    // The answer has status 200 and says ok, yet publishing must fail: otherwise the caller would
    // take its key as published while the server names a different one.
    EXPECT_EQ(failureOf(settle(vera.gateway->publishKey({key, std::nullopt}))), kMalformed);
}
