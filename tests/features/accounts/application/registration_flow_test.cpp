#include "account_fixture.h"
#include "features/accounts/data/secure_account_store.h"

#include <QJsonArray>

using namespace accounts;
using accounts::test::AccountFixture;
using accounts::test::server;
using Op = core::MemoryKeyValueStore::Operation;
using Fault = core::MemoryKeyValueStore::Fault;

namespace {

// Expected when the server has answered but the activation could not be written. A network failure
// has its own text.
const char *const kAttemptKept
    = "Не удалось завершить операцию. Данные сохранённой попытки будут использованы при повторе.";

class RegistrationFlow : public AccountFixture
{
protected:
    // Success here means only that the call completed: a refused nickname passes too. ASSERT_TRUE
    // leaves just this helper on failure, and the calling test runs on.
    void submit(const QString &displayName, const QString &nickname)
    {
        ASSERT_TRUE(settle(controller()->registerAccount(displayName, nickname)).succeeded());
    }
    // Counts logged registration requests, not accounts held by the server: two sends of one
    // nickname give 2, whether or not they were accepted.
    int serverAccountsNamed(const QString &nickname)
    {
        int count = 0;
        for (const auto &entry : server().log("POST", "/api/v1/users")) {
            if (entry.toObject().value("body").toObject().value("nickname").toString() == nickname)
                ++count;
        }
        return count;
    }
};

} // namespace

TEST_F(RegistrationFlow, RegistersStoresAndSurvivesARestart)
{
    EXPECT_EQ(state().account, std::nullopt);
    submit(QStringLiteral("  Анна  "), QStringLiteral(" anna.k "));
    ASSERT_TRUE(state().account);
    // Taken as a copy, because the controller behind state() is dropped before the comparison
    // after the restart.
    const StoredAccount registered = *state().account;
    EXPECT_TRUE(registered.isActive());
    EXPECT_EQ(registered.nickname, "anna.k");
    EXPECT_EQ(registered.displayName, "Анна");
    EXPECT_FALSE(state().busy);
    EXPECT_EQ(state().error, std::nullopt);
    EXPECT_EQ(*container->read(activeAccountProvider), registered);

    // A new process over the same keychain finds the same active account.
    dropController();
    restart();
    controller();
    ASSERT_TRUE(state().account);
    EXPECT_EQ(*state().account, registered);
    EXPECT_TRUE(state().account->isActive());
}

TEST_F(RegistrationFlow, ResumesTheSameAttemptAfterALostAnswer)
{
    // The server registers the account, but the activation never reaches the keychain: to this
    // device the answer is lost.
    keychain->inject(Op::Write, Fault::Fail, 1, SecureAccountStore::kActivationKey);
    // The fault names only the activation key, so the pending attempt itself is still stored and
    // can outlive the failed activation.
    submit(QStringLiteral("Борис"), QStringLiteral("boris"));
    ASSERT_TRUE(state().account);
    const StoredAccount attempt = *state().account;
    EXPECT_FALSE(attempt.isActive());
    EXPECT_EQ(state().error, kAttemptKept);
    EXPECT_EQ(*container->read(activeAccountProvider), attempt) << "pending is yielded too";

    // The form's texts do not matter now: the stored attempt is sent again.
    submit(QStringLiteral("Other"), QStringLiteral("other.name"));
    ASSERT_TRUE(state().account);
    EXPECT_TRUE(state().account->isActive());
    EXPECT_EQ(state().account->id, attempt.id);
    // On failure EXPECT_TRUE reports just the expression, while EXPECT_EQ would also try to print
    // both secrets.
    EXPECT_TRUE(state().account->deviceSecret == attempt.deviceSecret);
    EXPECT_EQ(state().error, std::nullopt);

    const auto sent = server().log("POST", "/api/v1/users");
    ASSERT_EQ(sent.size(), 2);
    for (const auto &entry : sent)
        EXPECT_EQ(
            entry.toObject().value("body").toObject().value("accountId").toString().toStdString(),
            attempt.id);
    // The nickname typed for the second submit must not reach the server, since the stored attempt
    // takes precedence over the form.
    EXPECT_EQ(serverAccountsNamed("other.name"), 0);
}

TEST_F(RegistrationFlow, ANetworkFailureKeepsThePendingAttempt)
{
    // The client sends again by itself when a reused connection closes: drop every try.
    server().dropNext("POST", "/api/v1/users", 5);
    submit(QStringLiteral(""), QStringLiteral("clara"));
    ASSERT_TRUE(state().account);
    // The attempt is stored although no answer came, so a later submit has something to resend.
    EXPECT_FALSE(state().account->isActive());
    EXPECT_EQ(state().error,
        "Не удалось завершить регистрацию. Проверьте соединение и повторите попытку.");
    EXPECT_FALSE(state().busy);
    EXPECT_FALSE(controller()->isRunning());
}

TEST_F(RegistrationFlow, FieldErrorsStoreNothingAndLeaveTheFormUsable)
{
    submit(QStringLiteral("Ok name"), QStringLiteral("1bad"));
    EXPECT_EQ(state().fieldErrors.size(), 1u);
    EXPECT_TRUE(state().fieldErrors.count("nickname"));
    // Field checks come before anything is stored. Otherwise the bad nickname would stay behind as
    // a pending attempt and be resent in place of corrected input.
    EXPECT_TRUE(keychain->entries().empty());
    EXPECT_FALSE(controller()->isRunning());

    // Both fields are wrong at once, a line break in the name and a reserved nickname, and both
    // must be reported: checking does not stop at the first error.
    submit(QStringLiteral("Bad\nname"), QStringLiteral("vesk"));
    EXPECT_EQ(state().fieldErrors.at("nickname"), "Ник Vesk зарезервирован для служебного чата.");
    EXPECT_TRUE(state().fieldErrors.count("displayName"));

    submit(QStringLiteral("Dana"), QStringLiteral("dana"));
    EXPECT_TRUE(state().account && state().account->isActive());
}

TEST_F(RegistrationFlow, ATakenNicknameDropsTheAttempt)
{
    server().answerNext("POST", "/api/v1/users", 200,
        QJsonObject {{"ok", false}, {"account", QJsonValue::Null},
            {"errors", QJsonObject {{"nicknameTaken", true}}}});
    submit(QStringLiteral(""), QStringLiteral("emil"));
    // Unlike other refusals, a taken nickname removes the attempt. A kept one would be resent
    // whatever the user typed next, and would meet the same refusal.
    EXPECT_EQ(state().account, std::nullopt);
    EXPECT_EQ(state().error, "Этот ник уже занят.");
    EXPECT_EQ(state().fieldErrors.at("nickname"), "Этот ник уже занят. Выберите другой.");
    EXPECT_TRUE(keychain->entries().empty());
    const auto first = server().log("POST", "/api/v1/users");

    submit(QStringLiteral(""), QStringLiteral("emil2"));
    ASSERT_TRUE(state().account);
    const auto sent = server().log("POST", "/api/v1/users");
    // The request met by the canned answer is logged as well, hence 2.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_NE(sent[0].toObject().value("body").toObject().value("accountId"),
        sent[1].toObject().value("body").toObject().value("accountId"))
        << "a new attempt gets a new identifier";
}

TEST_F(RegistrationFlow, OtherRefusalsKeepTheAttemptAndShowTheirMessage)
{
    server().answerNext("POST", "/api/v1/users", 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"attemptConflict", true}}}});
    submit(QStringLiteral(""), QStringLiteral("fedor"));
    ASSERT_TRUE(state().account);
    EXPECT_EQ(state().error,
        "Данные регистрации не совпадают. Сохранённая попытка оставлена на устройстве.");
    // A conflict leaves the stored record in place, in contrast to the taken nickname above.
    EXPECT_TRUE(keychain->peek(SecureAccountStore::kAccountKey));
}

TEST_F(RegistrationFlow, IgnoresASecondSubmitAndSubmitsWhenActive)
{
    // The delay keeps the first request in flight while the second submit is made.
    server().delayNext("POST", "/api/v1/users", 300);
    auto c = controller();
    auto first = c->registerAccount(QString(), QStringLiteral("gleb"));
    EXPECT_TRUE(c->isRunning());
    EXPECT_TRUE(state().busy);
    // The second call completes successfully without sending anything; the log still holds one
    // request afterwards.
    EXPECT_TRUE(settle(c->registerAccount(QString(), QStringLiteral("other"))).succeeded());
    ASSERT_TRUE(settle(std::move(first)).succeeded());
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 1);
    ASSERT_TRUE(state().account && state().account->isActive());

    submit(QString(), QStringLiteral("third"));
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 1) << "an active account stays";
}

TEST_F(RegistrationFlow, DamagedRecordsAreAStorageErrorNotANewAccount)
{
    // Valid JSON that claims an active account but carries no account data, so it cannot be read
    // as a record.
    keychain->put(SecureAccountStore::kAccountKey, R"({"version":2,"phase":"active"})");
    auto c = controller();
    ASSERT_TRUE(c->state().hasError());
    EXPECT_EQ(core::StorageFailureDiagnostics::code(c->state().error()), "STORAGE_FORMAT_INVALID");
    EXPECT_EQ(container->read(activeAccountProvider), nullptr);
    EXPECT_TRUE(settle(c->registerAccount(QString(), QStringLiteral("henry"))).succeeded());
    EXPECT_TRUE(server().log("POST", "/api/v1/users").isEmpty()) << "no silent new account";
    // The damaged record must stay byte for byte as it was: registering over it would destroy what
    // is left of the old account.
    EXPECT_EQ(keychain->peek(SecureAccountStore::kAccountKey), R"({"version":2,"phase":"active"})");
}
