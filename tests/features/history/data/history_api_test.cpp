/*
 * Runs history gateway calls against a scripted HTTP server and checks which requests leave the
 * device, which headers they carry, and how refusals turn into messages and flags. A test queues
 * an answer with answerNext, answerNextRaw or dropNext, runs one gateway call through settle and
 * reads the outcome with historyFailure. The answer has to be queued before the call that is to
 * receive it. The server's request log is the second source of evidence: it shows that a request
 * was sent, or that none was. Where nothing is queued, the fixture server answers from its own
 * state.
 */
#include "core/encoding/base64.h"
#include "features/history/data/history_http_failure.h"
#include "log_capture.h"
#include "server_fixture.h"

#include <QJsonDocument>

namespace history::test {
namespace {

// kPinChanged and kOffline do more than name an expected text: loops below compare against them to
// decide whether the callback must have run and whether the log must hold a detail. A table row
// that uses one of them takes on that check too.
const char kLocked[] = "Приложение заблокировано. Введите PIN.";
const char kPinChanged[] = "PIN изменён на другом устройстве. Введите новый PIN.";
const char kOffline[] = "Нет связи с сервером. Переписка откроется, когда он станет доступен.";

// bytes(2) gives 32 equal bytes, bytes(0) an all-zero secret and bytes(0, 0) an empty one. The
// pointer is to const data because the credentials share the secret and do not own it alone.
std::shared_ptr<const core::SecretBytes> bytes(std::uint8_t value, std::size_t size = 32)
{
    return std::make_shared<const core::SecretBytes>(filled(value, size));
}

using HistoryApiTest = HistoryServerTest;

// Each row breaks one rule for PIN credentials: proof and grant exclude each other, a grant has
// exactly 32 bytes, neither secret may be all zeros, a proof may not be empty, and the lease must
// still hold. The gateway has to notice this by itself, before it sends anything.
TEST_F(HistoryApiTest, RefusesUnusablePinCredentialsBeforeSending)
{
    const struct
    {
        const char *why;
        // The initialisers give the proof first, the grant second and then a callable that tells
        // whether the lease still holds. The loop sets onPinChanged later, so the rows leave it
        // out.
        HistoryApi::PinCredentials pin;
        std::string message;
    } cases[] = {
        {"proof and grant", {bytes(1), bytes(2), {}, {}}, kLocked},
        {"a grant of 31 bytes", {nullptr, bytes(2, 31), {}, {}}, kLocked},
        {"a grant of 33 bytes", {nullptr, bytes(2, 33), {}, {}}, kLocked},
        {"an all-zero grant", {nullptr, bytes(0), {}, {}}, kLocked},
        {"an all-zero proof", {bytes(0), nullptr, {}, {}}, kLocked},
        {"an empty proof", {bytes(0, 0), nullptr, {}, {}}, kLocked},
        {"a lapsed lease", {nullptr, bytes(2), [] { return false; }, {}}, kPinChanged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        int changed = 0;
        // The rows are const and the callback captures this pass's counter, so it goes into a
        // copy.
        auto pin = c.pin;
        pin.onPinChanged = [&] { ++changed; };
        const auto outcome = settle(gateway(secretA, pin)->key());
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(historyFailure(outcome)->message(), c.message);
        // A lapsed lease must run the callback exactly once. A malformed credential says nothing
        // about the PIN on other devices, so there the callback must stay quiet although the call
        // fails as well.
        EXPECT_EQ(changed, c.message == kPinChanged ? 1 : 0);
    }
    // Checked once after the loop, so a single request for the key from any row would fail the
    // test.
    EXPECT_EQ(requests("*", "/api/v1/history/key"), 0);
}

// The two calls differ in their credential, and their headers are then read back from the log in
// the order of sending.
TEST_F(HistoryApiTest, SendsTheBearerAndOnePinCredential)
{
    // The fill bytes differ, 7 for the proof and 9 for the grant, so a header that carried the
    // wrong secret would not match.
    ASSERT_TRUE(settle(gateway(secretA, {bytes(7), nullptr, {}, {}})->key()).succeeded());
    ASSERT_TRUE(
        settle(gateway(secretA, {nullptr, bytes(9), [] { return true; }, {}})->key()).succeeded());
    const auto log = server().log("GET", "/api/v1/history/key");
    // An exact count, so a repeated request would fail here too, before the entries are taken by
    // index.
    ASSERT_EQ(log.size(), 2);
    const auto first = log[0].toObject()["headers"].toObject();
    const auto second = log[1].toObject()["headers"].toObject();
    EXPECT_EQ(first["authorization"].toString().toStdString(), "Bearer " + secretA);
    EXPECT_EQ(
        first["x-pin-proof"].toString().toStdString(), core::base64::encode(filled(7).view()));
    // The absence of the other header matters as much as the value: the server must not be left to
    // choose between two credentials.
    EXPECT_FALSE(first.contains("x-pin-grant"));
    EXPECT_EQ(
        second["x-pin-grant"].toString().toStdString(), core::base64::encode(filled(9).view()));
    EXPECT_FALSE(second.contains("x-pin-proof"));
}

// A proof may have another length than 32 bytes, unlike a grant, which is refused at 31 and 33.
// What counts is that it is not empty and not all zeros.
TEST_F(HistoryApiTest, SendsAProofWithANonZeroByteWhateverItsLength)
{
    for (const std::size_t size : {std::size_t {1}, std::size_t {31}, std::size_t {33}}) {
        SCOPED_TRACE(size);
        auto proof = std::make_shared<core::SecretBytes>(size);
        // Just the last byte is set. A test for zeros that stopped early, or looked at the first
        // 32 bytes of 33, would take this proof for a wiped one. With size 1 the last byte is also
        // the first.
        proof->data()[size - 1] = 5;
        // The log keeps growing over the passes, so each pass compares with the size it found and
        // then reads the last entry.
        const auto before = server().log("GET", "/api/v1/history/key").size();
        ASSERT_TRUE(settle(gateway(secretA, {proof, nullptr, {}, {}})->key()).succeeded());
        const auto log = server().log("GET", "/api/v1/history/key");
        ASSERT_EQ(log.size(), before + 1);
        EXPECT_EQ(
            log.last().toObject()["headers"].toObject()["x-pin-proof"].toString().toStdString(),
            core::base64::encode(proof->view()));
    }
}

// The same createKey call meets a different server answer in each row. The expected message and
// flags follow from the status, the code in the body and whether a grant was sent.
TEST_F(HistoryApiTest, SaysWhatHappenedWhenARequestFails)
{
    const auto grant = HistoryApi::PinCredentials {nullptr, bytes(9), [] { return true; }, {}};
    const struct
    {
        const char *why;
        int status; // 0: the connection drops
        // An empty body with a status other than 0 makes the loop send cut-off JSON, which is how
        // the last row gets its unreadable answer.
        QJsonObject body;
        // The grant changes the meaning of a refusal. With one, 401 and pinInvalid both read as a
        // changed PIN and run the callback; without one they mean an unconfirmed account and a
        // wrong PIN.
        bool withGrant;
        std::string message;
        // The rows list the flags in this order. At most one of them is set in a row, and many
        // rows set none.
        bool temporary, pinInvalid, pinLocked, pinChangedRuns;
    } cases[] = {
        {"401 with a grant", 401, {{"ok", false}, {"code", "unauthorized"}}, true, kPinChanged,
            false, false, false, true},
        {"401 without", 401, {{"ok", false}, {"code", "unauthorized"}}, false,
            "Сервер не подтвердил аккаунт.", false, false, false, false},
        {"403 pinInvalid without a grant", 403, {{"ok", false}, {"code", "pinInvalid"}}, false,
            "Неверный PIN.", false, true, false, false},
        {"403 pinInvalid with a grant", 403, {{"ok", false}, {"code", "pinInvalid"}}, true,
            kPinChanged, false, false, false, true},
        {"403 pinLocked", 403, {{"ok", false}, {"code", "pinLocked"}}, false,
            "После неверных попыток ввод PIN временно заблокирован.", false, false, true, false},
        {"403 pinRequired", 403, {{"ok", false}, {"code", "pinRequired"}}, false,
            "Для открытия истории нужен PIN.", false, false, false, false},
        {"403 pinChanged", 403, {{"ok", false}, {"code", "pinChanged"}}, false, kPinChanged, false,
            false, false, true},
        // Refusals the history has no sentence of its own for read as no connection; only
        // status 500 and above, or no answer, may pass with time.
        {"403 with another code", 403, {{"ok", false}, {"code", "forbidden"}}, false, kOffline,
            false, false, false, false},
        {"404", 404, {{"ok", false}, {"code", "notFound"}}, false, kOffline, false, false, false,
            false},
        {"409", 409, {{"ok", false}}, false, kOffline, false, false, false, false},
        {"429", 429, {{"ok", false}}, false, "Слишком много запросов. Подождите минуту.", false,
            false, false, false},
        {"503", 503, {{"ok", false}}, false, kOffline, true, false, false, false},
        {"no answer", 0, {}, false, kOffline, true, false, false, false},
        {"unreadable answer", 200, {}, false, kOffline, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Status 0 has to be tested first. The "no answer" row also has an empty body and would
        // otherwise fall into the branch that sends raw text.
        if (c.status == 0)
            server().dropNext("POST", "/api/v1/history/key", 4);
        else if (c.body.isEmpty())
            server().answerNextRaw("POST", "/api/v1/history/key", c.status, "{\"ok\": tru");
        else
            server().answerNext("POST", "/api/v1/history/key", c.status, c.body);
        // The capture must exist before the call, since it has to hold what is logged while the
        // request runs.
        testing_support::LogCapture log("app.history");
        int changed = 0;
        auto pin = c.withGrant ? grant : HistoryApi::PinCredentials {};
        pin.onPinChanged = [&] { ++changed; };
        const auto outcome = settle(gateway(secretA, pin)->createKey());
        const auto failure = historyFailure(outcome);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
        EXPECT_EQ(failure->temporary(), c.temporary);
        EXPECT_EQ(failure->pinInvalid(), c.pinInvalid);
        EXPECT_EQ(failure->pinLocked(), c.pinLocked);
        EXPECT_EQ(changed > 0, c.pinChangedRuns);
        // Several causes share this one sentence, so the log has to tell them apart: the 404 row
        // must leave "status 404", the unreadable answer "status 200" and the dropped connection
        // "http.connectionError".
        if (c.message == kOffline) {
            // The screen's one sentence leaves out what the log keeps.
            const auto detail = c.status ? QStringLiteral("status %1").arg(c.status)
                                         : QStringLiteral("http.connectionError");
            EXPECT_TRUE(log.text().contains(detail)) << log.text().toStdString();
        }
    }
}

// Peer ids are part of the URL path, as in chats/{peerId}/state. There an empty segment, "." or
// ".." would be resolved or collapsed into a different address, so these ids are refused before a
// request is made.
TEST_F(HistoryApiTest, ARequestRefusedBeforeSendingCountsAsOneWithoutAnswer)
{
    // Taken without a method or path, so a request that went to an unexpected address would show
    // up as well.
    const auto sent = server().log().size();
    for (const char *peer : {"", ".", ".."}) {
        SCOPED_TRACE(peer);
        testing_support::LogCapture log("app.history");
        const auto failure = historyFailure(settle(gateway(secretA, {})->chat(peer, 0)));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), kOffline);
        // The log says "http.other" here, which keeps a local refusal apart from a dropped
        // connection, although both show the same sentence and count as temporary.
        EXPECT_TRUE(log.text().contains("http.other")) << log.text().toStdString();
        EXPECT_TRUE(failure->temporary()) << "no answer counts as 500";
    }
    EXPECT_EQ(server().log().size(), sent) << "nothing left the device";
}

// Several error flags can arrive together, and the rows fix which one wins. Without a grant
// keyMissing beats pinChanged, and the result is a success without a key. With a grant the same
// answer is a changed PIN. pinInvalid beats pinChanged, and the callback then stays quiet.
TEST_F(HistoryApiTest, AKeyRefusalTellsAMissingKeyBeforeAChangedPinWithoutAGrant)
{
    const auto grant = HistoryApi::PinCredentials {nullptr, bytes(9), [] { return true; }, {}};
    const struct
    {
        const char *why;
        QJsonObject errors;
        bool withGrant;
        std::string failure; // empty: no key
        bool pinChangedRuns;
    } cases[] = {
        {"keyMissing and pinChanged", {{"keyMissing", true}, {"pinChanged", true}}, false, "",
            false},
        {"keyMissing and pinChanged with a grant", {{"keyMissing", true}, {"pinChanged", true}},
            true, kPinChanged, true},
        {"pinChanged alone", {{"pinChanged", true}}, false, kPinChanged, true},
        {"pinInvalid and pinChanged", {{"pinInvalid", true}, {"pinChanged", true}}, false,
            "Неверный PIN.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The status is 200, so the refusal sits in the errors object of the body and not in a 403
        // code as in the table above.
        server().answerNext(
            "GET", "/api/v1/history/key", 200, QJsonObject {{"ok", false}, {"errors", c.errors}});
        int changed = 0;
        auto pin = c.withGrant ? grant : HistoryApi::PinCredentials {};
        pin.onPinChanged = [&] { ++changed; };
        const auto outcome = settle(gateway(secretA, pin)->key());
        if (c.failure.empty()) {
            ASSERT_TRUE(outcome.succeeded());
            // Two levels: the outcome succeeded, and the optional inside it is empty. That is how
            // "the server has no key" differs from a failed call.
            EXPECT_FALSE(*outcome.value);
        } else {
            ASSERT_TRUE(historyFailure(outcome));
            EXPECT_EQ(historyFailure(outcome)->message(), c.failure);
        }
        EXPECT_EQ(changed > 0, c.pinChangedRuns);
    }
}

// Builds a well-formed wire record. Generation, revision, ciphertext and time are fixed, so a
// refusal comes down to the ids and the two sequence numbers that the caller chose.
QJsonObject record(
    const std::string &id, const std::string &peer, qint64 sequence, QJsonValue created)
{
    QJsonObject r {{"recordId", QString::fromStdString(id)},
        {"peerId", QString::fromStdString(peer)}, {"keyGeneration", 1}, {"revision", 1},
        {"sequence", sequence}, {"ciphertext", "AAAA"}, {"updatedAt", "2024-05-01T00:00:00Z"}};
    // Undefined leaves the member out altogether, which lets a test send an answer without
    // createdSequence.
    if (!created.isUndefined())
        r["createdSequence"] = created;
    return r;
}

// Answers that arrive with status 200 can still be wrong. Each step queues one such answer and
// makes the matching call at once, so the queue is empty again before the next step.
TEST_F(HistoryApiTest, ChecksEveryAnswer)
{
    const auto id = uuid();
    const auto peer = uuid();
    const auto api = gateway(secretA);
    // Takes any outcome type, because key(), createKey(), get() and state() return different ones.
    // "(none)" makes an unexpected success show up as a readable mismatch.
    const auto fail = [&](auto outcome) {
        const auto failure = historyFailure(outcome);
        return failure ? failure->message() : std::string("(none)");
    };
    const QString keyPath = "/api/v1/history/key";
    // keyMissing alone is an ordinary answer: the call succeeds and holds no key.
    server().answerNext("GET", keyPath, 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"keyMissing", true}}}});
    const auto missing = settle(api->key());
    ASSERT_TRUE(missing.succeeded());
    EXPECT_FALSE(*missing.value);
    // This answer contradicts itself, since it reports a missing key and also carries one. It must
    // be refused, and the key in it must not be used.
    server().answerNext("GET", keyPath, 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"keyMissing", true}}},
            {"key",
                QJsonObject {{"generation", 1},
                    {"share", QString::fromStdString(core::base64::encode(filled(1).view()))}}}});
    EXPECT_EQ(fail(settle(api->key())), "Сервер отклонил выдачу ключа истории.");
    // The share is well formed, so generation 0 is the one fault here; generations start at 1.
    server().answerNext("GET", keyPath, 200,
        QJsonObject {{"ok", true},
            {"key",
                QJsonObject {{"generation", 0},
                    {"share", QString::fromStdString(core::base64::encode(filled(1).view()))}}}});
    EXPECT_EQ(fail(settle(api->key())), "Ответ сервера не содержит ключа истории.");
    // The reverse case: a valid generation with a share of 31 bytes, where 32 are needed. The
    // message speaks of a damaged key, not of an absent one.
    server().answerNext("GET", keyPath, 200,
        QJsonObject {{"ok", true},
            {"key",
                QJsonObject {{"generation", 1},
                    {"share",
                        QString::fromStdString(core::base64::encode(filled(1, 31).view()))}}}});
    EXPECT_EQ(fail(settle(api->key())), "Сервер вернул повреждённый ключ истории.");
    // For createKey a pinInvalid flag in a 200 answer gives the general sentence. The wrong-PIN
    // sentence comes from a 403 code, or from key().
    server().answerNext("POST", keyPath, 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"pinInvalid", true}}}});
    EXPECT_EQ(fail(settle(api->createKey())), "Сервер не создал ключ истории.");

    const QString recordPath = "/api/v1/history/records/{id}";
    // createdSequence 4 lies after sequence 3, but a record cannot be created later than its
    // latest change.
    server().answerNext(
        "GET", recordPath, 200, QJsonObject {{"ok", true}, {"record", record(id, peer, 3, 4)}});
    EXPECT_EQ(fail(settle(api->get(id))), "Сервер вернул повреждённую запись истории.");
    // Zero is below the range: a created sequence starts at 1.
    server().answerNext(
        "GET", recordPath, 200, QJsonObject {{"ok", true}, {"record", record(id, peer, 3, 0)}});
    EXPECT_EQ(fail(settle(api->get(id))), "Сервер вернул повреждённую запись истории.");
    // Sequences 3 and 1 are in order, so this record is valid in itself. It is refused because its
    // id is not the one asked for, and the message says so.
    server().answerNext(
        "GET", recordPath, 200, QJsonObject {{"ok", true}, {"record", record(uuid(), peer, 3, 1)}});
    EXPECT_EQ(fail(settle(api->get(id))), "Сервер вернул другую запись истории.");
    // Without createdSequence the record's own sequence stands in for it, so 3 is expected below.
    server().answerNext("GET", recordPath, 200,
        QJsonObject {{"ok", true}, {"record", record(id, peer, 3, QJsonValue::Undefined)}});
    const auto defaulted = settle(api->get(id));
    ASSERT_TRUE(defaulted.succeeded() && *defaulted.value);
    EXPECT_EQ((*defaulted.value)->createdSequence, 3);

    // An upper-case peer id must still match the lower-case one that was asked for, so ids are
    // compared without regard to case.
    const auto upper = QString::fromStdString(peer).toUpper();
    QJsonObject state {{"peerId", upper}, {"keyGeneration", 1}, {"revision", 1}, {"sequence", 1},
        {"ciphertext", "AAAA"}, {"updatedAt", "2024-05-01T00:00:00Z"}};
    const QString statePath = "/api/v1/history/chats/{peerId}/state";
    server().answerNext("GET", statePath, 200, QJsonObject {{"ok", true}, {"state", state}});
    EXPECT_TRUE(settle(api->state(peer)).succeeded());
    // In the 8-4-4-4-12 form of a UUID index 14 is the version digit (8 + 1 + 4 + 1 = 14). With 9
    // there the text keeps its length and its hexadecimal digits, yet the state must be refused as
    // damaged.
    auto bad = upper;
    bad[14] = '9';
    state["peerId"] = bad;
    server().answerNext("GET", statePath, 200, QJsonObject {{"ok", true}, {"state", state}});
    EXPECT_EQ(fail(settle(api->state(peer))), "Сервер вернул повреждённое состояние чата.");
}

// A refused write arrives as status 200 with ok false. The caller decides what to do next from the
// flags, so these are checked apart from the message.
TEST_F(HistoryApiTest, CarriesTheFlagsOfRefusedWrites)
{
    const auto api = gateway(secretA);
    ASSERT_TRUE(settle(api->createKey()).succeeded());
    const auto id = uuid();
    const QString path = "/api/v1/history/records/{id}";
    const struct
    {
        const char *why;
        QJsonObject errors;
        std::string message;
        // keyChanged sets destroyed, revisionConflict sets conflict and recordDeleted sets gone.
        // The flags add up, as the third row shows, while the message follows keyChanged first.
        // invalidRecord sets none of them.
        bool destroyed, conflict, gone;
    } cases[] = {
        {"revision conflict", {{"revisionConflict", true}}, "Запись истории изменена раньше.",
            false, true, false},
        {"deleted", {{"recordDeleted", true}}, "Запись истории изменена раньше.", false, false,
            true},
        {"key changed with a conflict", {{"keyChanged", true}, {"revisionConflict", true}},
            "Ключ истории уничтожен на сервере.", true, true, false},
        {"invalid", {{"invalidRecord", true}}, "Сервер отклонил запись истории.", false, false,
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().answerNext("PUT", path, 200,
            QJsonObject {{"ok", false}, {"record", QJsonValue::Null}, {"errors", c.errors}});
        const auto outcome = settle(api->put(id, uuid(), 1, 0, "AAAA", std::nullopt));
        const auto failure = historyFailure(outcome);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
        EXPECT_EQ(failure->destroyed(), c.destroyed);
        EXPECT_EQ(failure->conflict(), c.conflict);
        EXPECT_EQ(failure->gone(), c.gone);
    }
}

// Apart from the last step the answers come from the fixture server's own state, so writing and
// then reading back is tested as a whole.
TEST_F(HistoryApiTest, ReadsTheFeedsOfStatesAndDeletions)
{
    const auto api = gateway(secretA);
    // The key comes first because the writes below have to name its generation.
    const auto share = settle(api->createKey());
    ASSERT_TRUE(share.succeeded());
    const auto generation = share.value->generation;
    const auto first = uuid(), second = uuid();
    ASSERT_TRUE(settle(api->putState(first, generation, 0, "AAAA")).succeeded());
    ASSERT_TRUE(settle(api->putState(second, generation, 0, "BBBB")).succeeded());
    // Cursor 0 reads the feed from its start.
    const auto states = settle(api->states(0));
    ASSERT_TRUE(states.succeeded());
    ASSERT_EQ(states.value->states.size(), 2u);
    EXPECT_EQ(states.value->states[0].peerId, first);
    // The cursor equals the sequence of the last entry returned, so a reader can go on from there
    // without missing or repeating a state.
    EXPECT_EQ(states.value->nextCursor, states.value->states[1].sequence);
    // The third argument is the revision the writer last saw: 0 for a state that does not exist
    // yet, 1 to replace the first write. The accepted write then has revision 2.
    const auto rewritten = settle(api->putState(first, generation, 1, "CCCC"));
    ASSERT_TRUE(rewritten.succeeded());
    EXPECT_EQ(rewritten.value->revision, 2);

    const auto id = uuid();
    ASSERT_TRUE(settle(api->put(id, first, generation, 0, "AAAA", std::nullopt)).succeeded());
    // Removing a record leaves a mark in a feed of its own, with the record's id and its peer, so
    // other devices can find out what to delete.
    ASSERT_TRUE(settle(api->remove(id)).succeeded());
    const auto marks = settle(api->deletions(0));
    ASSERT_TRUE(marks.succeeded());
    ASSERT_EQ(marks.value->entries.size(), 1u);
    EXPECT_EQ(marks.value->entries[0].recordId, id);
    EXPECT_EQ(marks.value->entries[0].peerId, first);
    // ok false without an errors object: the deletions feed then answers with its own general
    // sentence.
    server().answerNext("GET", "/api/v1/history/deletions", 200, QJsonObject {{"ok", false}});
    const auto refused = settle(api->deletions(0));
    ASSERT_TRUE(historyFailure(refused));
    EXPECT_EQ(historyFailure(refused)->message(), "Не удалось проверить удаления истории.");
}

} // namespace
} // namespace history::test
