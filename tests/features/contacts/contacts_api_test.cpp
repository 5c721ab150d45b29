#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/data/contacts_api.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace contacts;

namespace {

StandInServer &server()
{
    return StandInServer::shared();
}

// Pads the number to twelve decimal digits, so idOf(1) ends in 000000000001 and idOf(100'002) in
// 000000100002. The fixed part has version 4 and variant 8, which the id check accepts.
QString idOf(int n)
{
    return QStringLiteral("7a8b9c0d-1e2f-4a3b-8c4d-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// A valid entry follows the rule that a contact who can be messaged has a consent id. The offset
// of 100'000 keeps consent ids apart from the user ids, which go up to 1001 here.
QJsonObject entry(int n, bool canMessage = true)
{
    QJsonObject item {{"id", idOf(n)}, {"nickname", QStringLiteral("user%1").arg(n)},
        {"displayName", QJsonValue()}, {"canMessage", canMessage}};
    if (canMessage)
        item["consentId"] = idOf(100'000 + n);
    return item;
}

// Takes the entry by value, so the caller's one stays as it was. An undefined value removes the
// key, which is how a row tests a missing field.
QJsonObject with(QJsonObject item, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        item.remove(key);
    else
        item[key] = value;
    return item;
}

// The message of the failure, "" on success.
template <typename T> std::string failureOf(const testing_support::Outcome<T> &outcome)
{
    if (outcome.succeeded())
        return {};
    // `template` is needed because the type of `outcome` depends on T; without it the `<` would be
    // read as a comparison.
    const auto failure = outcome.template failure<ContactFailure>();
    // A failure of another type gets a text of its own, so it can't pass for the empty text of a
    // success.
    return failure ? failure->message() : std::string("other failure");
}

// Gives each test a reset server that knows the account `me`, and a container whose account and
// HTTP client point at them.
class ContactsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        server().addAccount(QString::fromStdString(me.id),
            QString::fromUtf8(me.deviceSecret.text()), {{"nickname", "me"}});
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(me));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
    }

    // Read on demand, so that the overrides of SetUp are already in place.
    std::shared_ptr<ContactsGateway> gateway() { return container.read(contactsGatewayProvider); }

    accounts::StoredAccount me = accounts::StoredAccount::pending("me", std::nullopt)
                                     .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
    core::state::Container container;
};

} // namespace

// Trimming comes before the choice: a name of blanks and a tab trims to nothing, and the nickname
// is used as if there were no name.
TEST(ContactTitle, IsTheTrimmedDisplayNameElseTheNickname)
{
    EXPECT_EQ(contactTitle(std::nullopt, "vera"), "vera");
    EXPECT_EQ(contactTitle(QStringLiteral("  Вера  "), "vera"), "Вера");
    EXPECT_EQ(contactTitle(QStringLiteral(" \t "), "vera"), "vera");
}

// Nothing is scripted, so the server answers for a fresh account, whose list is empty. The point
// is the logged request, which has to carry the bearer form of the device secret.
TEST_F(ContactsTest, ListsTheServersContactsWithTheDeviceSecret)
{
    const auto listed = settle(gateway()->list());
    ASSERT_TRUE(listed.succeeded());
    EXPECT_TRUE(listed.value->empty());
    const QJsonArray sent = server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].toObject()["headers"].toObject()["authorization"].toString(),
        QString::fromStdString(me.deviceSecret.bearer()));
}

TEST_F(ContactsTest, OneBadEntryRefusesTheWholeList)
{
    const std::string unreadable = "Не удалось прочитать контакты.";
    QJsonArray thousand;
    // The limit is tested from both sides: 1000 entries are read, and one more refuses the list
    // although each entry is valid.
    for (int i = 1; i <= 1000; ++i)
        thousand.append(entry(i));
    QJsonArray thousandAndOne = thousand;
    thousandAndOne.append(entry(1001));
    const auto list = [](QJsonArray items) {
        return QJsonObject {{"ok", true}, {"contacts", items}};
    };
    // In a UUID the first digit of the third group is the version and that of the fourth the
    // variant. The rows show version 9 and variant c refused, version 0 with variant b accepted,
    // and the all-zero id accepted too. A body of the wrong shape gets the same connection message
    // as a 503, while a readable body with a bad entry gets `unreadable`.
    const struct
    {
        const char *why;
        int status;
        QJsonValue body;
        std::string failure; // "": the list is read
        // Compared when the list was read; the refusing rows leave it at 0.
        int count = 0;
    } cases[] = {
        {"1000 entries", 200, list(thousand), "", 1000},
        {"1001 entries", 200, list(thousandAndOne), unreadable},
        {"consent missing while it can message", 200,
            list({with(entry(1), "consentId", QJsonValue::Undefined)}), unreadable},
        {"no consent while it cannot", 200, list({entry(1, false)}), "", 1},
        {"a bad consent id", 200, list({with(entry(1), "consentId", "consent")}), unreadable},
        {"a bad avatar id", 200, list({with(entry(1), "avatarId", "avatar")}), unreadable},
        {"an avatar id in upper case", 200,
            list({with(entry(1), "avatarId", "7A8B9C0D-1E2F-4A3B-8C4D-000000000001")}), "", 1},
        {"a legacy nickname", 200, list({with(entry(1), "nickname", "old_name__1")}), "", 1},
        {"a nickname off every rule", 200, list({with(entry(1), "nickname", "1abc")}), unreadable},
        {"a bad user id", 200, list({with(entry(1), "id", "7a8b9c0d1e2f4a3b8c4d000000000001")}),
            unreadable},
        {"the all-zero user id", 200,
            list({with(entry(1), "id", "00000000-0000-0000-0000-000000000000")}), "", 1},
        {"a user id of version 9", 200,
            list({with(entry(1), "id", "7a8b9c0d-1e2f-9a3b-8c4d-000000000001")}), unreadable},
        {"a consent id of variant c", 200,
            list({with(entry(1), "consentId", "7a8b9c0d-1e2f-4a3b-cc4d-000000000001")}),
            unreadable},
        {"an avatar id of version 0 and variant b", 200,
            list({with(entry(1), "avatarId", "7a8b9c0d-1e2f-0a3b-bc4d-000000000001")}), "", 1},
        {"a display name of 64 units", 200,
            list({with(entry(1), "displayName", QString(64, u'я'))}), "", 1},
        {"a display name of 65 units, which the list does not judge", 200,
            list({with(entry(1), "displayName", QString(65, u'я'))}), "", 1},
        {"ok false", 200, QJsonObject {{"ok", false}, {"contacts", QJsonArray()}}, unreadable},
        {"contacts not a list", 200, QJsonObject {{"ok", true}, {"contacts", 1}},
            "Не удалось обновить контакты. Проверьте соединение."},
        {"401", 401, QJsonObject {{"code", "unauthorized"}}, "Сервер не подтвердил аккаунт."},
        {"429", 429, QJsonObject {{"ok", false}}, "Слишком много запросов. Подождите минуту."},
        {"503", 503, QJsonObject {{"ok", false}},
            "Не удалось обновить контакты. Проверьте соединение."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // One answer for each row, used up by the single `list()` call below it.
        server().answerNext(
            QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), c.status, c.body);
        const auto listed = settle(gateway()->list());
        EXPECT_EQ(failureOf(listed), c.failure);
        if (listed.succeeded()) {
            EXPECT_EQ(int(listed.value->size()), c.count);
        }
    }
}

TEST_F(ContactsTest, KeepsTheServersOrderAndEveryField)
{
    // Entry 2 is sent before entry 1, so a gateway that sorted by id would be caught.
    server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), 200,
        QJsonObject {{"ok", true},
            {"contacts",
                QJsonArray {with(with(entry(2), "displayName", " Вера "), "addedAt",
                                "2026-12-01T10:00:00Z"),
                    entry(1, false)}}});
    const auto listed = settle(gateway()->list());
    ASSERT_TRUE(listed.succeeded());
    ASSERT_EQ(listed.value->size(), 2u);
    const Contact &first = (*listed.value)[0];
    EXPECT_EQ(first.id, idOf(2));
    // The blanks are kept in the contact; it is `contactTitle` that trims them for display.
    EXPECT_EQ(first.displayName, QStringLiteral(" Вера "));
    EXPECT_EQ(contactTitle(first.displayName, first.nickname), "Вера");
    // `entry(2)` has the consent id made from 100'000 + 2.
    EXPECT_EQ(first.consentId, idOf(100'002));
    EXPECT_TRUE(first.addedAt.has_value());
    EXPECT_EQ((*listed.value)[1].id, idOf(1));
    EXPECT_FALSE((*listed.value)[1].canMessage);
}

// A status of 200 isn't enough: a body with "ok" false is reported as a removal that couldn't be
// confirmed.
TEST_F(ContactsTest, RemovalIsConfirmedOnlyByOk)
{
    const struct
    {
        const char *why;
        int status;
        QJsonValue body;
        std::string failure;
    } cases[] = {
        {"ok", 200, QJsonObject {{"ok", true}}, ""},
        {"ok false", 200, QJsonObject {{"ok", false}}, "Не удалось подтвердить удаление контакта."},
        {"429", 429, QJsonObject {{"ok", false}}, "Слишком много запросов. Подождите минуту."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().answerNext(
            QStringLiteral("DELETE"), QStringLiteral("/api/v1/contacts/*"), c.status, c.body);
        EXPECT_EQ(failureOf(settle(gateway()->remove(idOf(1)))), c.failure);
    }
    const QJsonArray sent
        = server().log(QStringLiteral("DELETE"), QStringLiteral("/api/v1/contacts/*"));
    // Three rows, three requests: the 429 isn't repeated behind the caller's back.
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].toObject()["path"].toString(), "/api/v1/contacts/" + idOf(1));
}

TEST_F(ContactsTest, TheListHolderLoadsAndReloadsWhenInvalidated)
{
    // The subscription is held until the end of the test, so the holder has a listener when it is
    // invalidated.
    const auto watch = container.listen<ContactList>(contactsProvider, [](auto) {});
    auto list = container.read(contactsProvider);
    ASSERT_TRUE(spinUntil([&] { return !list->state().isLoading(); }));
    ASSERT_TRUE(list->state().hasValue());
    EXPECT_TRUE(list->state().value()->empty());

    // Scripted before the invalidation, since the reload may send its request as soon as it
    // starts.
    server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), 200,
        QJsonObject {{"ok", true}, {"contacts", QJsonArray {entry(1)}}});
    container.invalidate(contactsProvider);
    // Read again, so that the state checked below is the one of the reloaded list and not of the
    // holder before it.
    list = container.read(contactsProvider);
    ASSERT_TRUE(spinUntil([&] { return !list->state().isLoading(); }));
    ASSERT_TRUE(list->state().hasValue());
    EXPECT_EQ(list->state().value()->size(), 1u);
}

TEST(ContactList, WithoutARegisteredAccountFailsWithItsMessage)
{
    core::state::Container container;
    container.overrideWithValue(
        accounts::activeAccountProvider, std::shared_ptr<accounts::StoredAccount>());
    container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
        return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
    });
    const auto list = container.read(contactsProvider);
    ASSERT_TRUE(spinUntil([&] { return !list->state().isLoading(); }));
    ASSERT_TRUE(list->state().hasError());
    // The state keeps the failure as an exception pointer; throwing it again is the way to get at
    // its type and message.
    try {
        std::rethrow_exception(list->state().error());
    } catch (const ContactFailure &failure) {
        EXPECT_EQ(failure.message(), "Сначала завершите регистрацию.");
    } catch (...) {
        ADD_FAILURE() << "another failure";
    }
}
