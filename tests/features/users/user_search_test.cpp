#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/users/application/user_search_controller.h"
#include "features/users/data/user_search_api.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace users;

namespace {

const QString kRule = QStringLiteral(
    "Введите 2–31 символ ника, начиная с латинской буквы. Разделители . - и _ не могут идти "
    "подряд.");
const QString kUnverified = QStringLiteral("Не удалось проверить ответ сервера. Повторите поиск.");

StandInServer &server()
{
    return StandInServer::shared();
}

// One entry of the server's users list, valid unless the caller passes a bad part. The cases
// change one member at a time, so a refusal can be traced to that member.
QJsonObject user(const QString &id, const QString &nickname, const QJsonValue &avatarId = {})
{
    // An undefined value would drop the key from a QJsonObject, so it is turned into null and the
    // avatarId member is there in either case.
    return {{"id", id}, {"nickname", nickname}, {"displayName", QJsonValue()},
        {"avatarId", avatarId.isUndefined() ? QJsonValue() : avatarId},
        {"relationshipStatus", "none"}};
}

// Pads n with zeros to twelve digits, so the id keeps its UUID shape: idOf(7) ends in
// 000000000007. Distinct n up to twelve digits give distinct ids.
QString idOf(int n)
{
    return QStringLiteral("5e6f7a8b-9c0d-4e1f-a2b3-%1").arg(n, 12, 10, QLatin1Char('0'));
}

class UserSearchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server outlives each test, so accounts, log entries and scripted answers of an
        // earlier test must go before new accounts are added.
        server().reset();
        server().addAccount(QString::fromStdString(me.id),
            QString::fromUtf8(me.deviceSecret.text()), {{"nickname", "me"}});
        const auto client
            = core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        // n ties three things together: the account id, its secret and the bearer header below.
        // For "vera" n is 1, so the secret is secret-1 and the header must carry the same text.
        int n = 0;
        for (const char *nickname : {"vera", "Veronika", "vlad", "ve_ra"}) {
            ++n;
            server().addAccount(
                idOf(n), QStringLiteral("secret-%1").arg(n), {{"nickname", nickname}});
            // The server makes a control-route account's profile once its secret is seen.
            core::HttpRequest seen;
            // These requests go to the profile path, so they don't count in the log of
            // /api/v1/users that the tests read.
            seen.path = QStringLiteral("/api/v1/profile");
            seen.headers.set("Authorization", "Bearer secret-" + QByteArray::number(n));
            ASSERT_TRUE(settle(client->send(seen)).succeeded());
        }
        // Both overrides must be in place before the controller is read below, since reading it
        // builds it from the providers.
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(me));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        controller = container.read(userSearchControllerProvider);
        // The callback has nothing to do. The subscription is kept in a member so that it lasts
        // for the whole test instead of ending with this line.
        watch = container.listen<UserSearchController>(userSearchControllerProvider, [](auto) {});
    }

    // Types the text and runs one search to its end. The search itself has to succeed even when
    // the query is refused or the server fails: such outcomes are reported in the state's error,
    // not by the returned future.
    const UserSearchState &searchFor(const QString &text)
    {
        controller->setQuery(text);
        EXPECT_TRUE(settle(controller->search()).succeeded());
        return controller->state();
    }

    // Gives an empty list both for no page and for a page without users, so a test that cares
    // about the difference checks the page first.
    QStringList nicknames() const
    {
        QStringList out;
        if (controller->state().page) {
            for (const auto &found : controller->state().page->users)
                out << found.nickname;
        }
        return out;
    }

    // Activated, because a pending account is refused before any search; the gateway test at the
    // end shows that case.
    accounts::StoredAccount me = accounts::StoredAccount::pending("me", std::nullopt)
                                     .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
    // Members are destroyed in reverse order: the subscription and the controller go before the
    // container they came from.
    core::state::Container container;
    std::shared_ptr<UserSearchController> controller;
    core::state::Subscription watch;
};

} // namespace

TEST(UserSearchRules, NormalizesOnlyTextsThatCanBeginANickname)
{
    // A query is the beginning of a nickname, so "v." passes although it ends in a separator,
    // while "v.." and "v._" have two in a row. The length runs from 2 to 31: the alphabet plus
    // "abcde" is 26 + 5 = 31 letters and passes, one more letter fails. "ве" is Cyrillic and fails
    // for its letters, not its length.
    const struct
    {
        const char *in;
        std::optional<QString> out;
    } cases[] = {
        {"v", std::nullopt},
        {"ve", QStringLiteral("ve")},
        {"  VeRa  ", QStringLiteral("vera")},
        {"v.", QStringLiteral("v.")},
        {"v..", std::nullopt},
        {"v._", std::nullopt},
        {"1vera", std::nullopt},
        {"ве", std::nullopt},
        {"ve ra", std::nullopt},
        {"abcdefghijklmnopqrstuvwxyzabcde", QStringLiteral("abcdefghijklmnopqrstuvwxyzabcde")},
        {"abcdefghijklmnopqrstuvwxyzabcdef", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(UserSearchRules::normalize(QString::fromUtf8(c.in)), c.out);
    }
    // Past 64 typed characters nothing is trimmed first.
    EXPECT_EQ(UserSearchRules::normalize(QString(63, u' ') + QStringLiteral("ve")), std::nullopt);
    // The limit counts the spaces too: 62 + 2 = 64 characters are still trimmed to "ve", while the
    // 63 + 2 = 65 above are refused.
    EXPECT_EQ(
        UserSearchRules::normalize(QString(62, u' ') + QStringLiteral("ve")), QStringLiteral("ve"));
}

TEST_F(UserSearchTest, FindsUsersByTheLowerCasePrefixAndSendsTheDeviceSecret)
{
    const auto &state = searchFor(QStringLiteral(" VE "));
    EXPECT_FALSE(state.busy);
    EXPECT_EQ(state.error, std::nullopt);
    ASSERT_TRUE(state.page);
    // The order ignores case: '_' sorts before 'r', and "vera" comes before "Veronika" because 'a'
    // precedes 'o'. Sorting by raw character codes would put the capital V first. "vlad" lacks the
    // prefix.
    EXPECT_EQ(nicknames(), (QStringList {"ve_ra", "vera", "Veronika"}));
    EXPECT_FALSE(state.page->hasMore);
    EXPECT_EQ(state.page->users[0].relationship, "none");
    EXPECT_EQ(state.query, " VE ") << "the field keeps what was typed";

    const QJsonArray sent = server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/users"));
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject request = sent[0].toObject();
    // The server gets the normalized text, although the state still holds the typed one.
    EXPECT_EQ(request["query"].toObject()["query"].toString(), "ve");
    EXPECT_EQ(request["headers"].toObject()["authorization"].toString(),
        QString::fromStdString(me.deviceSecret.bearer()));
}

TEST_F(UserSearchTest, AQueryThatBreaksTheRuleSendsNothing)
{
    EXPECT_EQ(searchFor(QStringLiteral("v")).error, kRule);
    EXPECT_EQ(searchFor(QStringLiteral("v..")).error, kRule);
    EXPECT_TRUE(server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/users")).isEmpty());
}

TEST_F(UserSearchTest, EveryAnswerIsCheckedAsAWhole)
{
    // Twenty users are the most one answer may hold. The same list with one more entry is refused
    // outright, not cut down to twenty.
    QJsonArray twenty;
    for (int i = 1; i <= 20; ++i)
        twenty.append(user(idOf(i), QStringLiteral("ve%1").arg(i)));
    QJsonArray twentyOne = twenty;
    twentyOne.append(user(idOf(21), QStringLiteral("ve21")));
    // Starts from a good empty-handed answer and lays the members of more over it, so {"hasMore",
    // true} replaces the default and "errors" is added.
    const auto answer = [](const QJsonArray &users, const QJsonObject &more = {}) {
        QJsonObject body {{"ok", true}, {"users", users}, {"hasMore", false}};
        for (auto it = more.begin(); it != more.end(); ++it)
            body[it.key()] = it.value();
        return body;
    };
    // One bad entry spoils the answer: "vera" is not shown when "ann" comes with it. The
    // 65-character nickname, 2 + 63, does begin with "ve", so only a length check can refuse it.
    // The version is the first digit of an id's third group, the variant that of the fourth. An
    // answer with ok true may not carry errors, even when the flag inside is false.
    const struct
    {
        const char *why;
        int status;
        QJsonValue body;
        std::optional<QString> error; // none: a page
        int users = 0;
    } cases[] = {
        {"twenty with more", 200, answer(twenty, {{"hasMore", true}}), std::nullopt, 20},
        {"twenty-one", 200, answer(twentyOne), kUnverified},
        {"a repeated id", 200, answer({user(idOf(1), "vera"), user(idOf(1), "veronika")}),
            kUnverified},
        {"a nickname off the prefix", 200, answer({user(idOf(1), "vera"), user(idOf(2), "ann")}),
            kUnverified},
        {"a nickname of 65 characters", 200, answer({user(idOf(1), "ve" + QString(63, u'a'))}),
            kUnverified},
        {"a bad avatar id", 200, answer({user(idOf(1), "vera", "not-an-id")}), kUnverified},
        {"a bad user id", 200, answer({user("5e6f7a8b9c0d4e1fa2b3000000000001", "vera")}),
            kUnverified},
        {"a user id of version 9", 200,
            answer({user("5e6f7a8b-9c0d-9e1f-a2b3-c4d5e6f7a8b9", "vera")}), kUnverified},
        {"an avatar id of variant c", 200,
            answer({user(idOf(1), "vera", "5e6f7a8b-9c0d-4e1f-c2b3-c4d5e6f7a8b9")}), kUnverified},
        {"all-zero and upper-case ids pass", 200,
            answer({user("00000000-0000-0000-0000-000000000000", "vera"),
                user("5E6F7A8B-9C0D-4E1F-A2B3-C4D5E6F7A8B9", "vera2", idOf(9))}),
            std::nullopt, 2},
        {"ok with errors", 200, answer({}, {{"errors", QJsonObject {{"invalidQuery", false}}}}),
            kUnverified},
        {"refused query", 200,
            QJsonObject {{"ok", false}, {"users", QJsonArray()}, {"hasMore", false},
                {"errors", QJsonObject {{"invalidQuery", true}}}},
            kRule},
        {"refused without a flag", 200,
            QJsonObject {{"ok", false}, {"users", QJsonArray()}, {"hasMore", false}},
            QStringLiteral("Поиск отклонён. Повторите попытку.")},
        // A record the reader refuses comes as a failure with the answer's own status.
        {"users not a list", 200, QJsonObject {{"ok", true}, {"users", 3}, {"hasMore", false}},
            QStringLiteral(
                "Не удалось выполнить поиск. Проверьте соединение и повторите попытку.")},
        {"400", 400, QJsonObject {{"ok", false}}, kRule},
        {"401", 401, QJsonObject {{"code", "unauthorized"}},
            QStringLiteral("Сервер не подтвердил аккаунт. Данные на устройстве сохранены.")},
        {"429", 429, QJsonObject {{"ok", false}},
            QStringLiteral("Слишком много запросов. Подождите минуту и повторите поиск.")},
        {"500", 500, QJsonObject {{"ok", false}},
            QStringLiteral(
                "Не удалось выполнить поиск. Проверьте соединение и повторите попытку.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().answerNext(
            QStringLiteral("GET"), QStringLiteral("/api/v1/users"), c.status, c.body);
        // Each case searches for the same text, so the field is emptied first to make the next
        // setQuery a real change.
        controller->setQuery(QString());
        const auto &state = searchFor(QStringLiteral("ve"));
        EXPECT_EQ(state.error, c.error);
        // A page and an error exclude each other: each case must end with exactly one of them.
        EXPECT_EQ(state.page.has_value(), !c.error);
        if (state.page) {
            EXPECT_EQ(int(state.page->users.size()), c.users);
        }
    }
}

TEST_F(UserSearchTest, TypingDuringASearchDropsItsLateAnswer)
{
    // The delay keeps the first answer on its way while the text changes below; without it the
    // answer could arrive too early to be late.
    server().delayNext(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), 300);
    controller->setQuery(QStringLiteral("ve"));
    auto running = controller->search();
    EXPECT_TRUE(controller->state().busy);
    EXPECT_TRUE(settle(controller->search()).succeeded()) << "a second search is ignored";

    controller->setQuery(QStringLiteral("vl"));
    EXPECT_FALSE(controller->state().busy) << "the button is usable again at once";
    ASSERT_TRUE(settle(std::move(running)).succeeded());
    // The whole state is compared: neither a page nor an error from the "ve" search may appear
    // under the text "vl".
    EXPECT_EQ(controller->state(), (UserSearchState {QStringLiteral("vl"), false, {}, {}}));
    // One request proves that the second search sent nothing. This has to be checked before the
    // next search adds its own entry.
    EXPECT_EQ(server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/users")).size(), 1);

    EXPECT_EQ(searchFor(QStringLiteral("vl")).page.has_value(), true);
    EXPECT_EQ(nicknames(), QStringList {"vlad"});
}

TEST(UserSearchGateway, NeedsARegisteredAccount)
{
    // Builds its own container, since the fixture's account is already activated. The refusal
    // reaches the user as an error in the state, and the search still completes.
    core::state::Container container;
    container.overrideWithValue(accounts::activeAccountProvider,
        std::make_shared<accounts::StoredAccount>(
            accounts::StoredAccount::pending("pending", std::nullopt)));
    container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
        return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
    });
    const auto controller = container.read(userSearchControllerProvider);
    controller->setQuery(QStringLiteral("vera"));
    ASSERT_TRUE(settle(controller->search()).succeeded());
    EXPECT_EQ(controller->state().error, QStringLiteral("Сначала завершите регистрацию."));
}
