// EmergencyInboxApi against scripted answers of the stand-in server: pages are refused as a
// whole for any bad item, order or cursor; refusals and transport failures carry their flags.
#include "emergency_client_fixture.h"
#include "features/emergency/data/emergency_inbox_api.h"
#include "features/emergency/domain/emergency_failure.h"

#include <QJsonArray>

namespace emergency::test {
namespace {

using testing_support::settle;

const char *const kInbox = "/api/v2/emergency/inbox";
const char *const kMalformed = "Повреждён ответ входящих тревог.";

// A complete, valid, undeleted item. Tests change one field of it at a time, so a refusal can be
// traced to that field. The 300 random bytes of ciphertext become 400 Base64 characters.
QJsonObject alertJson(int sequence, const char *id = "11111111-2222-4333-8444-555555555555")
{
    return {{"alertId", id}, {"senderId", "66666666-7777-4888-8999-aaaaaaaaaaaa"},
        {"senderDeviceId", "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"},
        {"acceptedAt", "2026-12-15T10:00:00.000Z"}, {"sequence", sequence}, {"settingsRevision", 1},
        {"signerSerial", 1}, {"keyVersion", 1}, {"signalType", 3},
        {"ciphertext", QString::fromStdString(randomBase64(300))},
        {"manifest", QString::fromStdString(randomBase64(200))},
        {"signature", QString::fromStdString(randomBase64(64))},
        {"signerPublicKey", QString::fromStdString(randomBase64(32))},
        {"signerCertificate", QString::fromStdString(randomBase64(150))}, {"signerRootVersion", 1},
        {"signerRootSignature", QString::fromStdString(randomBase64(64))}, {"saved", false},
        {"deleted", false}};
}

// The cursor is passed apart from the alerts, so a test can make it disagree with their sequences.
QJsonObject pageJson(QJsonArray alerts, int nextCursor, bool hasMore = false)
{
    return {{"ok", true},
        {"page",
            QJsonObject {{"alerts", alerts}, {"nextCursor", nextCursor}, {"hasMore", hasMore}}}};
}

// The defaulted comparison covers the message and both flags, so an expected Seen with only a
// message also demands that neither flag is set.
struct Seen
{
    std::string message;
    bool authority = false;
    bool notFound = false;
    bool operator==(const Seen &) const = default;
};

template <class T> Seen failureOf(QCoro::Task<T> task)
{
    const auto outcome = settle(std::move(task));
    if (const auto f = outcome.template failure<EmergencyInboxFailure>())
        return {f->message(), f->authority(), f->notFound()};
    // A success or a foreign exception becomes a text that no expected message equals, so the
    // comparison fails and prints which of the two it was.
    return {outcome.succeeded() ? "none" : "other"};
}

class EmergencyInboxApiTest : public EmergencyClientTest
{
protected:
    // A new client object for each call, over the fixture's account and session.
    EmergencyInboxApi inbox() { return EmergencyInboxApi(client(), account.secret, session); }
};

} // namespace

// Sequences 2, 3 and 4 follow the requested position 1 in rising order. The next cursor 5 lies
// past the last of them, which is allowed.
TEST_F(EmergencyInboxApiTest, AValidPageIsReadItemByItem)
{
    auto deleted = alertJson(4, "22222222-2222-4333-8444-555555555555");
    // A deleted item comes without its content and signer keys, while its ids, sequence and
    // version numbers stay.
    for (const char *key : {"ciphertext", "manifest", "signature", "signerPublicKey",
             "signerCertificate", "signerRootSignature"})
        deleted.remove(key);
    deleted["deleted"] = true;
    auto longest = alertJson(3, "33333333-2222-4333-8444-555555555555");
    // Together 87384 characters, or 21846 groups of four; with one padding character they decode
    // to 65537 bytes. The next test refuses a text of 87385.
    longest["ciphertext"] = QString(87384 - 4, 'A') + "AAA=";
    server().answerNext("GET", kInbox, 200, pageJson({alertJson(2), longest, deleted}, 5, true));
    const auto page = settle(inbox().list(1));
    ASSERT_TRUE(page.succeeded());
    ASSERT_EQ(page.value->items.size(), 3u);
    EXPECT_EQ(page.value->inboxCursor, 5);
    EXPECT_TRUE(page.value->hasMore);
    EXPECT_TRUE(page.value->items[2].deleted);
    EXPECT_EQ(page.value->items[0].acceptedAt.toIso8601(), "2026-12-15T10:00:00.000Z");
    // The position given to list must reach the server as the query value after, which the log
    // keeps as text.
    const auto seen = server().log("GET", kInbox).last().toObject();
    EXPECT_EQ(seen.value("query").toObject().value("after").toString(), "1");
}

// Every case asks for what follows position 1. Against that, sequence 1 is too old, sequence 4
// exceeds a next cursor of 3, and a next cursor of 0 would move the reader backwards.
TEST_F(EmergencyInboxApiTest, APageWithOneBadItemOrOrderIsRefusedAsAWhole)
{
    // Takes the alert by value and returns the changed copy, so each case starts from a fresh
    // valid item.
    const auto with = [](QJsonObject alert, const char *key, QJsonValue value) {
        alert[key] = value;
        return alert;
    };
    // Only the flag is set. The content keys stay, and that makes the item contradict itself.
    auto deletedWithCiphertext = alertJson(2);
    deletedWithCiphertext["deleted"] = true;
    struct Case
    {
        const char *name;
        QJsonObject body;
    };
    const Case cases[] = {
        {"the same sequence twice", pageJson({alertJson(2), alertJson(2)}, 3)},
        {"a sequence above the next cursor", pageJson({alertJson(4)}, 3)},
        {"a sequence not after the request's", pageJson({alertJson(1)}, 3)},
        {"a next cursor below the request's", pageJson({}, 0)},
        {"a deleted item with its ciphertext", pageJson({deletedWithCiphertext}, 3)},
        {"87385 ciphertext characters",
            pageJson({with(alertJson(2), "ciphertext", QString(87385 - 1, 'A') + "=")}, 3)},
        {"Base64 without padding",
            pageJson({with(alertJson(2), "signature",
                         "AAAA"
                         "AA")},
                3)},
        {"signal type 2", pageJson({with(alertJson(2), "signalType", 2)}, 3)},
        {"an upper-case id",
            pageJson({with(alertJson(2), "alertId", "AAAAAAAA-2222-4333-8444-555555555555")}, 3)},
        {"a sequence as text", pageJson({with(alertJson(2), "sequence", "2")}, 3)},
        {"no page", QJsonObject {{"ok", true}}},
        {"ok with an error flag",
            QJsonObject {{"ok", true}, {"errors", QJsonObject {{"invalidCursor", true}}}}},
        {"a refusal without flags", QJsonObject {{"ok", false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Status 200 throughout, so the refusal can come only from the body.
        server().answerNext("GET", kInbox, 200, c.body);
        EXPECT_EQ(failureOf(inbox().list(1)), Seen {kMalformed});
    }
}

// A key the client does not know, as a later server may add, is passed over whatever its value;
// a known flag of another type still makes the answer damaged.
TEST_F(EmergencyInboxApiTest, OnlyTheKnownErrorFlagsAreRead)
{
    const QJsonObject future {{"rateLimited", QJsonObject {{"retryAfter", 30}}}, {"note", "x"}};
    // The page is valid and its errors object holds only unknown keys, so the item must still be
    // delivered.
    auto page = pageJson({alertJson(2)}, 3);
    page["errors"] = future;
    server().answerNext("GET", kInbox, 200, page);
    const auto read = settle(inbox().list(1));
    ASSERT_TRUE(read.succeeded());
    EXPECT_EQ(read.value->items.size(), 1u);

    // A known flag must be found among the unknown ones and decide the outcome.
    auto refusal = future;
    refusal["notFound"] = true;
    server().answerNext("GET", kInbox, 200, QJsonObject {{"ok", false}, {"errors", refusal}});
    EXPECT_EQ(failureOf(inbox().list(1)), (Seen {"Входящие тревоги недоступны.", false, true}));

    // One wrong type for each known flag: text, a number, an object. Reading the text as true
    // would give the unavailable message with notFound set, not the damaged answer expected here.
    for (const auto &[key, value] :
        {std::pair {"notFound", QJsonValue("yes")}, std::pair {"authorityRequired", QJsonValue(1)},
            std::pair {"invalidCursor", QJsonValue(QJsonObject {})}}) {
        SCOPED_TRACE(key);
        auto wrong = future;
        wrong[key] = value;
        server().answerNext("GET", kInbox, 200, QJsonObject {{"ok", false}, {"errors", wrong}});
        EXPECT_EQ(failureOf(inbox().list(1)), Seen {kMalformed});
    }
}

// Seen lists the message, then authority, then notFound. An omitted flag is expected to be false.
TEST_F(EmergencyInboxApiTest, RefusalsAndTransportFailuresCarryTheirFlags)
{
    const auto id = std::string("11111111-2222-4333-8444-555555555555");
    server().answerNext("DELETE", "/api/v2/emergency/inbox/{id}", 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"notFound", true}}}});
    EXPECT_EQ(failureOf(inbox().remove(id)), (Seen {"Входящие тревоги недоступны.", false, true}));
    server().answerNext("POST", "/api/v2/emergency/inbox/{id}/saved", 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"authorityRequired", true}}}});
    EXPECT_EQ(failureOf(inbox().saved(id)), (Seen {"Входящие тревоги недоступны.", true}));
    // The body names no flag here, so the authority flag has to come from the 403 status.
    server().answerNext("GET", kInbox, 403, QJsonObject {{"ok", false}});
    EXPECT_EQ(failureOf(inbox().list(0)), (Seen {"Не удалось получить тревоги.", true}));
    // A lost connection sets neither flag, which keeps it apart from a refusal by the server.
    server().dropNext("GET", kInbox, 4);
    EXPECT_EQ(failureOf(inbox().list(0)), (Seen {"Нет связи с сервером."}));

    const auto closed = sessionOf(account, deviceId);
    closed->dispose();
    // Taken before the two calls below, so the final comparison proves that a closed session and
    // one still waiting for its PIN are refused without any request.
    const auto requests = server().log().size();
    EXPECT_EQ(failureOf(EmergencyInboxApi(client(), account.secret, closed).list(0)),
        (Seen {"Сеанс защиты закрыт.", true}));
    EXPECT_EQ(
        failureOf(EmergencyInboxApi(client(), account.secret, sessionOf(account, deviceId, false))
                      .list(0)),
        (Seen {"Введите PIN.", true}));
    EXPECT_EQ(server().log().size(), requests);
}

} // namespace emergency::test
