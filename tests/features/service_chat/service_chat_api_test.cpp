// The service chat client: the stand-in server's stream through every operation, answers that
// are refused as a whole, and a session that ends while a request is in flight.
#include "chat_side_fixture.h"
#include "features/service_chat/data/service_chat_api.h"
#include "local_http_server.h"

#include <random>

using namespace service_chat;
using api::test::q;

namespace {

class ServiceChatClientTest : public api::test::ChatSideTest
{
protected:
    std::shared_ptr<ServiceChatApi> gateway(
        const api::test::TestAccount &account,
        std::function<bool()> isCurrent = [] { return true; })
    {
        // `isCurrent` is the client's view of whether its session still stands. The default says
        // yes, so tests that don't care about session changes can leave it out.
        return std::make_shared<ServiceChatApi>(
            client(), ServiceChatApi::headersFor(account.secret), std::move(isCurrent));
    }

    static QJsonObject postCard(const api::test::TestAccount &account, QJsonObject fields)
    {
        // `fields` is taken by value, so adding the account id leaves the caller's object as it
        // was.
        fields.insert("accountId", q(account.id));
        return server().control("POST", "/service-chat/cards", fields).value("card").toObject();
    }

    template <class T> static T value(QCoro::Task<T> task)
    {
        // A failed operation is recorded as a test failure and a default `T` is returned, so the
        // test runs on and later expectations may fail as a consequence. The fatal `ASSERT_`
        // macros can't be used here, since they need a function returning void.
        auto outcome = settle(std::move(task));
        if (!outcome.succeeded()) {
            ADD_FAILURE() << "the operation failed";
            return T {};
        }
        return std::move(*outcome.value);
    }
};

TEST_F(ServiceChatClientTest, SecurityEventsOfTheAccountReadAsCards)
{
    const auto alice = signUp("alice");
    const auto g = gateway(alice);
    // The device's first request: events from here on are its own.
    ASSERT_TRUE(settle(g->summary()).succeeded());
    postCard(alice,
        {{"type", "device.connected"}, {"deviceName", "Ноутбук"}, {"platform", "windows"},
            {"subjectDeviceId", q(api::test::newUuid())}});
    postCard(alice,
        {{"type", "device.pin-locked"}, {"deviceName", "Mac"}, {"platform", "ios"},
            {"lockedUntil", "2030-01-01T00:00:00.000Z"}});

    // The two cards posted after the first request got sequences 1 and 2, which all the numbers
    // below rest on.
    const auto summary = value(g->summary());
    EXPECT_TRUE(summary.visible);
    EXPECT_EQ(summary.latestSequence, 2);
    EXPECT_EQ(summary.unreadCount, 2);
    ASSERT_TRUE(summary.latest);
    EXPECT_EQ(summary.latest->type, "device.pin-locked");

    const auto newest = value(g->history(std::nullopt));
    ASSERT_EQ(newest.cards.size(), 2u);
    // Within a page the cards run from oldest to newest, so the first one posted is at index 0.
    EXPECT_EQ(newest.cards[0].deviceName, "Ноутбук");
    EXPECT_EQ(newest.cards[0].platform, "windows");
    EXPECT_TRUE(newest.cards[0].hasDeviceAction());
    // The card was posted with milliseconds and is compared with a time written without them; both
    // parse to the same instant.
    EXPECT_EQ(newest.cards[1].lockedUntil, core::UtcTime::parse("2030-01-01T00:00:00Z"));

    // The lower bound is exclusive and the upper one inclusive: after 1 through 2 gives just the
    // card of sequence 2.
    const auto changes = value(g->changes(1, 2));
    ASSERT_EQ(changes.cards.size(), 1u);
    EXPECT_EQ(changes.cards[0].sequence, 2);
    EXPECT_EQ(changes.next, 2);

    EXPECT_EQ(value(g->read(2)).readThrough, 2);
    // Reading through 2 does not use up the notice. It stays pending until `acknowledge(2)`, after
    // which there is none.
    const auto notice = value(g->notice());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->through, 2);
    EXPECT_EQ(notice->type, "device.pin-locked");
    EXPECT_TRUE(settle(g->acknowledge(2)).succeeded());
    EXPECT_FALSE(value(g->notice()));

    // The caller supplies a fresh id for the clear operation. The result names the last sequence
    // removed, here 2, and the history is then empty.
    const auto cleared = value(g->clear(api::test::newUuid()));
    EXPECT_EQ(cleared.deletedThrough, 2);
    EXPECT_TRUE(value(g->history(std::nullopt)).cards.empty());
}

TEST_F(ServiceChatClientTest, AStaleSessionDropsTheAnswer)
{
    const auto alice = signUp("alice");
    bool current = false;
    // The callback holds `current` by reference, so flipping the variable changes what the client
    // sees at its next check.
    auto g = gateway(alice, [&] { return current; });
    const auto before = server().log().size();
    EXPECT_TRUE(settle(g->summary()).failure<ServiceChatFailure>());
    EXPECT_EQ(server().log().size(), before) << "nothing is sent for a stale session";

    // Ends while the request is in flight: the answer is dropped.
    current = true;
    // A QCoro task starts running when it is called, so the request passes its first session check
    // while `current` is true. The flag drops before the answer is awaited, which leaves the check
    // after the answer to refuse it. The lambda's captures stay alive because `settle` finishes
    // within this same expression.
    auto outcome = settle([&]() -> QCoro::Task<ServiceSummary> {
        auto task = g->summary();
        current = false;
        co_return co_await std::move(task);
    }());
    EXPECT_TRUE(outcome.failure<ServiceChatFailure>());
}

TEST_F(ServiceChatClientTest, HeadersCarryTheDeviceAndEveryPinCredentialHeld)
{
    // Each pin header depends on its own argument: neither given sends neither, and a proof
    // without a grant sends just the proof.
    const auto only = ServiceChatApi::headersFor("secret");
    EXPECT_EQ(only.get("Authorization"), QByteArray("Bearer secret"));
    EXPECT_FALSE(only.contains("X-Pin-Grant"));
    EXPECT_FALSE(only.contains("X-Pin-Proof"));
    const auto both = ServiceChatApi::headersFor("secret", "Z3JhbnQ=", "cHJvb2Y=");
    EXPECT_EQ(both.get("X-Pin-Grant"), QByteArray("Z3JhbnQ="));
    EXPECT_EQ(both.get("X-Pin-Proof"), QByteArray("cHJvb2Y="));
    const auto proof = ServiceChatApi::headersFor("s", std::nullopt, "cHJvb2Y=");
    EXPECT_EQ(proof.get("X-Pin-Proof"), QByteArray("cHJvb2Y="));
    EXPECT_FALSE(proof.contains("X-Pin-Grant"));
}

// Answers a hostile server may send: limits at and one past their bound.
QJsonObject card(std::int64_t sequence, QString type = "device.connected", QString name = "Mac")
{
    // `std::int64_t` and `qint64` can be different built-in types, so the cast picks the right
    // `QJsonValue` constructor without ambiguity.
    return {{"id", "e"}, {"sequence", qint64(sequence)}, {"type", type}, {"payloadVersion", 1},
        {"occurredAt", "2026-03-05T09:07:00Z"}, {"subjectDeviceId", "d"}, {"deviceName", name},
        {"platform", "android"}, {"lockedUntil", QJsonValue::Null}, {"unread", true}};
}

QJsonObject summaryJson(
    std::int64_t latest = 1, QJsonValue latestCard = QJsonValue::Null, std::int64_t liveAfter = 0)
{
    // `readThroughSequence` is -1 in each summary built here, including those in accepted cases,
    // so -1 has to pass as a valid value there. `latestSequence` gets no such allowance, as the
    // case with -1 shows.
    return {{"visible", true}, {"unreadCount", 0}, {"latestSequence", qint64(latest)},
        {"liveAfterSequence", qint64(liveAfter)}, {"deletedThroughSequence", 0},
        {"readThroughSequence", -1}, {"notifiedThroughSequence", 0}, {"pendingThroughSequence", 0},
        {"serverNow", "2026-03-05T09:07:00Z"}, {"historyAvailableAt", "2026-03-05T09:07:00Z"},
        {"historyAvailable", true}, {"latest", latestCard}};
}

QByteArray pageAnswer(QJsonArray events)
{
    // `next`, `through` and the summary stay at 1 whatever the events are. The accepted case of 50
    // cards therefore also shows that a page isn't refused because its cards run past `through`.
    return QJsonDocument(QJsonObject {{"ok", true},
                             {"page",
                                 QJsonObject {{"events", events}, {"next", 1}, {"through", 1},
                                     {"more", false}, {"summary", summaryJson()}}}})
        .toJson();
}

QJsonArray cards(int count)
{
    // Sequences start at 1, since a card of sequence 0 would be refused for that reason and hide
    // the limit on the count.
    QJsonArray events;
    for (int i = 1; i <= count; ++i)
        events.append(card(i));
    return events;
}

TEST(ServiceChatAnswers, OneBadValueRefusesTheWholeAnswer)
{
    // This letter takes two bytes in UTF-8, so 64 of them make 128 bytes. That the name is
    // accepted shows the limit counts UTF-16 units rather than bytes.
    const QString name64(64, QChar(u'я'));
    const QString type40(40, QChar(u't'));
    struct Case
    {
        const char *name;
        QByteArray body;
        // Chooses the operation that reads the body: true goes through `history`, false through
        // `summary`.
        bool page;
        bool accepted;
    };
    auto chat = [](QJsonObject summary) {
        return QJsonDocument(QJsonObject {{"ok", true}, {"chat", summary}}).toJson();
    };
    // Limits come in pairs, the last accepted size and the first refused one: 64 and 65 units for
    // a name, 40 and 41 for a type, 50 and 51 cards. In the sequence 0 case the first card is
    // good, so the refusal shows that one bad card costs the whole page.
    const std::vector<Case> cases = {
        {"64-unit name, 40-unit type", pageAnswer({card(1, type40, name64)}), true, true},
        {"65-unit name", pageAnswer({card(1, "t", name64 + "x")}), true, false},
        {"41-unit type", pageAnswer({card(1, type40 + "x")}), true, false},
        {"sequence 0 in a page", pageAnswer({card(1), card(0)}), true, false},
        {"50 cards", pageAnswer(cards(50)), true, true},
        {"51 cards", pageAnswer(cards(51)), true, false},
        {"latest card of sequence 0", chat(summaryJson(1, card(0))), false, false},
        {"latest sequence -1", chat(summaryJson(-1)), false, false},
        {"live-after -1 and read-through -1", chat(summaryJson(1, card(1), -1)), false, true},
        {"ok false", QJsonDocument(QJsonObject {{"ok", false}, {"chat", summaryJson()}}).toJson(),
            false, false},
        {"no chat", QJsonDocument(QJsonObject {{"ok", true}}).toJson(), false, false},
    };
    for (const auto &c : cases) {
        // A new server for each case keeps an unused answer from reaching the next one.
        api::test::LocalHttpServer far;
        far.answerWith(api::test::jsonAnswer(c.body));
        core::HttpClientOptions options;
        options.baseUrl = far.baseUrl();
        ServiceChatApi g(std::make_shared<core::HttpClient>(std::move(options)),
            ServiceChatApi::headersFor("s"), [] { return true; });
        const bool accepted = c.page ? settle(g.history(std::nullopt)).succeeded()
                                     : settle(g.summary()).succeeded();
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST(ServiceChatAnswers, NoticeWithoutNoticeIsNoneAndCountZeroIsRefused)
{
    api::test::LocalHttpServer far;
    // Answers are served in the order they are queued: the first `notice()` gets the body without
    // a notice, the second the one with count 0.
    far.answerWith(api::test::jsonAnswer(R"({"ok":true})"));
    far.answerWith(api::test::jsonAnswer(
        R"({"ok":true,"notice":{"through":3,"type":"device.connected","count":0}})"));
    core::HttpClientOptions options;
    options.baseUrl = far.baseUrl();
    ServiceChatApi g(std::make_shared<core::HttpClient>(std::move(options)),
        ServiceChatApi::headersFor("s"), [] { return true; });
    auto none = settle(g.notice());
    ASSERT_TRUE(none.succeeded());
    // Two levels of optional meet here: the operation has a value, and that value is an empty
    // notice. A missing notice is thus a success, not a failure.
    EXPECT_FALSE(*none.value);
    EXPECT_TRUE(settle(g.notice()).failure<ServiceChatFailure>());
}

TEST(ServiceCardJson, RoundTripsAndReadsAMissingLockEndAsNone)
{
    // The fields are filled by position, so their order must match the struct: 7 is the sequence
    // and 1 the version. The time is given at +03:00, so 12:07 there is written out as 09:07 UTC.
    ServiceCard card {"e1", "device.pin-locked", "d1", "Mac", "ios", 7, 1,
        core::UtcTime::parse("2026-03-05T12:07:00+03:00"),
        core::UtcTime::parse("2026-03-05T10:00:00.250Z"), true};
    const auto json = card.toJson();
    // The comparison is on text, so it pins the key names, their order and the three-digit
    // milliseconds. Cards already in a vault depend on the names.
    EXPECT_EQ(json.dump(),
        R"({"id":"e1","sequence":7,"type":"device.pin-locked","version":1,)"
        R"("time":"2026-03-05T09:07:00.000Z","deviceId":"d1","deviceName":"Mac",)"
        R"("platform":"ios","unread":true,"lockedUntil":"2026-03-05T10:00:00.250Z"})");
    EXPECT_EQ(ServiceCard::fromJson(json), card);

    auto stored = json;
    // Unlike the keys tried below with bad values, the lock end may be absent altogether and then
    // reads as none.
    stored.erase("lockedUntil");
    EXPECT_EQ(ServiceCard::fromJson(stored).lockedUntil, std::nullopt);

    for (const char *key : {"id", "sequence", "unread", "time"}) {
        auto bad = json;
        // An array is the wrong type for the id, the sequence and the unread flag. The time gets a
        // string instead, so that it fails on its content and not on its type.
        bad[key] = key == std::string("time") ? Json("yesterday") : Json::array();
        EXPECT_THROW(ServiceCard::fromJson(bad), core::FormatError) << key;
    }
    // The same type at version 1 did offer an action in the server test above; an unfamiliar
    // version takes it away.
    card.version = 2;
    card.type = "device.connected";
    EXPECT_FALSE(card.hasDeviceAction());
}

// Stored cards come back from the vault: a damaged record is refused as a format failure and
// never read past its values. Mutations of a good card, each key replaced by a value of every
// JSON type and by edge values, plus times at and past their ranges.
TEST(ServiceCardJson, DamagedStoredCardsAreRefusedNeverMisread)
{
    const ServiceCard card {"e1", "device.connected", "d1", "Mac", "linux", 7, 1,
        core::UtcTime::parse("2026-03-05T09:07:00Z"), std::nullopt, false};
    const auto good = card.toJson();
    // The lowest 64-bit value is written as a subtraction because its digits without the sign
    // don't fit a signed 64-bit literal.
    const std::vector<Json> values {nullptr, true, 0, -1, std::int64_t(9223372036854775807LL),
        -9223372036854775807LL - 1, 1.5, 1e308, "", "x", std::string(100000, 'a'),
        "2026-02-30T00:00:00Z", "9999-12-31T23:59:59.999Z", "0000-01-01T00:00:00Z",
        "2026-03-05T09:07:00.1234567890Z", "2026-03-05T09:07:00+25:00", "\xff\xfe", Json::array(),
        Json::object(), Json::array({1, 2})};
    // The fixed seed makes each run drop the same keys, so a failure can be repeated.
    std::mt19937 random(18);
    int refused = 0;
    int read = 0;
    for (auto it = good.begin(); it != good.end(); ++it) {
        for (const auto &value : values) {
            for (int drop = 0; drop < 2; ++drop) {
                // Changes go into a copy, which keeps the iterator over `good` valid.
                auto mutated = good;
                mutated[it.key()] = value;
                if (drop) {
                    // The dropped key may be the one just replaced, in which case the card is
                    // merely missing that key.
                    const auto victim = std::next(good.begin(), random() % good.size()).key();
                    mutated.erase(victim);
                }
                // Only `FormatError` counts as a refusal. Any other exception leaves the test body
                // and fails the test.
                try {
                    const auto back = ServiceCard::fromJson(mutated);
                    ++read;
                    // A mutation that still reads must write back as many keys as the good card,
                    // including a key that was dropped and read as a default.
                    EXPECT_EQ(back.toJson().size(), good.size());
                } catch (const core::FormatError &) {
                    ++refused;
                }
            }
        }
    }
    // Both counts must be above zero, or the loop would have tried only one of the two outcomes.
    EXPECT_GT(refused, 0);
    EXPECT_GT(read, 0);
    // The same values also stand in for the whole record. None of them is a card, not even the
    // empty object.
    for (const auto &whole : values)
        EXPECT_THROW(ServiceCard::fromJson(whole), core::FormatError) << whole.dump();
}

} // namespace
