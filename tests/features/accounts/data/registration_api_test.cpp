#include "api/serializer_registry.h"
#include "core/network/http_client_provider.h"
#include "features/accounts/data/registration_api.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using accounts::RegistrationApi;
using accounts::RegistrationFailure;
using accounts::StoredAccount;
using Fields = RegistrationFailure::FieldErrors;

namespace {

// Shared by the two table rows with a bad nickname. By this text "zoe.k" fits, while "a..b" does
// not, because two separators stand together.
const std::string kNicknameRule = "Ник: 2–31 символ, первая — латинская буква. Буквы и цифры можно "
                                  "разделять одним символом . - или _.";

class RegistrationApiTest : public ::testing::Test
{
protected:
    // The server is one shared object for all tests, so without the reset, requests logged earlier
    // would break checks such as the single request expected below.
    void SetUp() override { StandInServer::shared().reset(); }

    // Built before SetUp() runs, so the origin and TLS settings are read ahead of the reset. The
    // last argument supplies the device name as a coroutine; its inner lambda captures nothing, so
    // the task does not depend on that temporary after the call returns.
    RegistrationApi gateway {std::make_shared<api::AccountsApi>(
                                 core::makeSharedHttpClient(StandInServer::shared().origin(),
                                     StandInServer::shared().sslConfiguration()),
                                 api::standardSerializers()),
        [] { return []() -> QCoro::Task<QString> { co_return QStringLiteral("desk"); }(); }};

    // For sends that are expected to fail. Callers assert that the optional holds a value before
    // they read the code from it.
    std::optional<RegistrationFailure> failureOf(const StoredAccount &account)
    {
        return settle(gateway.registerAccount(account)).failure<RegistrationFailure>();
    }
};

} // namespace

TEST(RegistrationRefusal, EachFlagGivesItsCodeAndMessage)
{
    // Names must match exactly, as an unknown one sets no flag and the row would then behave like
    // an empty list.
    const auto flags = [](std::initializer_list<const char *> names) {
        api::RegistrationErrors errors;
        // The std::string makes the comparisons below work on text; two const char pointers would
        // be compared by address.
        for (const std::string name : names) {
            if (name == "invalidAccountId")
                errors.invalidAccountId = true;
            if (name == "invalidNickname")
                errors.invalidNickname = true;
            if (name == "invalidDisplayName")
                errors.invalidDisplayName = true;
            if (name == "invalidDeviceSecret")
                errors.invalidDeviceSecret = true;
            if (name == "invalidDeviceName")
                errors.invalidDeviceName = true;
            if (name == "invalidPlatform")
                errors.invalidPlatform = true;
            if (name == "nicknameTaken")
                errors.nicknameTaken = true;
            if (name == "attemptConflict")
                errors.attemptConflict = true;
            if (name == "nicknameReserved")
                errors.nicknameReserved = true;
        }
        // Wrapped in an optional so that flags({}) is a present record with nothing set, distinct
        // from std::nullopt. Both cases must end in operation_failed.
        return std::optional(errors);
    };
    const std::string kOperation
        = "Регистрация отклонена. Сохранённая попытка оставлена на устройстве.";
    const std::string kRefused = "Сервер отклонил данные регистрации.";
    // Rows with several flags fix the precedence. A reserved nickname beats a conflict and an
    // invalid nickname, and a conflict beats a taken nickname. Taken together with
    // invalidDeviceName gives invalid_request with no field texts, so even the nickname message is
    // dropped.
    const struct
    {
        const char *why;
        std::optional<api::RegistrationErrors> errors;
        std::string code, message;
        // Only the nickname and the display name get texts here. A bad account id, secret, device
        // name or platform leaves the map empty, as registration takes no such input from the
        // form.
        Fields fields;
    } cases[] = {
        {"reserved", flags({"nicknameReserved"}), "nickname_taken", "Ник Vesk зарезервирован.",
            {{"nickname", "Ник Vesk зарезервирован для служебного чата."}}},
        {"reserved wins over everything",
            flags({"nicknameReserved", "invalidNickname", "attemptConflict"}), "nickname_taken",
            "Ник Vesk зарезервирован.",
            {{"nickname", "Ник Vesk зарезервирован для служебного чата."}}},
        {"conflict", flags({"attemptConflict", "nicknameTaken"}), "registration_conflict",
            "Данные регистрации не совпадают. Сохранённая попытка оставлена на устройстве.", {}},
        {"taken", flags({"nicknameTaken"}), "nickname_taken", "Этот ник уже занят.",
            {{"nickname", "Этот ник уже занят. Выберите другой."}}},
        {"taken with a bad device name", flags({"nicknameTaken", "invalidDeviceName"}),
            "invalid_request", kRefused, {}},
        {"no errors record", std::nullopt, "operation_failed", kOperation, {}},
        {"no flag set", flags({}), "operation_failed", kOperation, {}},
        {"bad nickname", flags({"invalidNickname"}), "invalid_request", kRefused,
            {{"nickname", kNicknameRule}}},
        {"bad display name", flags({"invalidDisplayName"}), "invalid_request", kRefused,
            {{"displayName", "Имя: не более 64 символов, без управляющих символов."}}},
        {"both", flags({"invalidNickname", "invalidDisplayName"}), "invalid_request", kRefused,
            {{"nickname", kNicknameRule},
                {"displayName", "Имя: не более 64 символов, без управляющих символов."}}},
        {"bad account id", flags({"invalidAccountId"}), "invalid_request", kRefused, {}},
        {"bad secret", flags({"invalidDeviceSecret"}), "invalid_request", kRefused, {}},
        {"bad platform", flags({"invalidPlatform"}), "invalid_request", kRefused, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto failure = RegistrationApi::refusal(c.errors);
        EXPECT_EQ(failure.code(), c.code);
        EXPECT_EQ(failure.message(), c.message);
        // Whole maps are compared, so an unexpected extra field fails as well as a missing one.
        EXPECT_EQ(failure.fieldErrors(), c.fields);
    }
}

TEST_F(RegistrationApiTest, RegistersAndConfirmsTheSameAccount)
{
    const auto account = StoredAccount::pending("zoe.k", "Зоя");
    const auto created = settle(gateway.registerAccount(account));
    ASSERT_TRUE(created.succeeded());
    const auto sent = StandInServer::shared().log("POST", "/api/v1/users");
    // Has to be fatal, because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1);
    const auto request = sent[0].toObject();
    const auto body = request.value("body").toObject();
    EXPECT_EQ(body.value("accountId").toString().toStdString(), account.id);
    EXPECT_EQ(body.value("deviceName").toString(), "desk");
    // Registration goes out without credentials. The key is looked up in lower case, and
    // QJsonObject keys are case-sensitive.
    EXPECT_FALSE(request.value("headers").toObject().contains("authorization"));

    // The same attempt again (its answer was lost) finds the same account.
    const auto again = settle(gateway.registerAccount(account));
    ASSERT_TRUE(again.succeeded());
    EXPECT_EQ(*again.value, *created.value);
}

TEST_F(RegistrationApiTest, JudgesAnswersThatAreNotAConfirmation)
{
    auto &server = StandInServer::shared();
    const auto account = StoredAccount::pending("yuri", "Юра");
    // An answer that matches the attempt. The rows below reuse it with one thing changed, so each
    // failure has a single cause.
    const QJsonObject confirmed {{"id", QString::fromStdString(account.id)}, {"nickname", "yuri"},
        {"displayName", "Юра"}, {"createdAt", "2024-01-01T00:00:00.000Z"}};
    // Differs by one leading space, which shows that the echoed name is compared exactly and not
    // trimmed first.
    auto otherName = confirmed;
    otherName["displayName"] = " Юра";
    // The status is judged before the body: 409 stays retryable even with a perfect confirmation.
    // With 200 there are two invalid_response texts. A well-formed answer that does not confirm
    // the attempt, such as ok without an account, could not be verified; a contradictory or
    // malformed one, such as ok with even an empty errors object, is incorrect.
    const struct
    {
        const char *why;
        int status;
        QJsonValue body;
        std::string code;
        std::string message;
    } cases[] = {
        {"429", 429, QJsonObject {{"ok", false}}, "rate_limited",
            "Слишком много попыток. Подождите минуту."},
        {"400", 400, QJsonObject {{"ok", false}}, "invalid_request",
            "Сервер отклонил формат запроса регистрации."},
        {"409 whatever its body", 409, QJsonObject {{"ok", true}, {"account", confirmed}},
            "retryable",
            "Не удалось завершить регистрацию. Проверьте соединение и повторите попытку."},
        {"500", 500, QJsonValue(), "retryable",
            "Не удалось завершить регистрацию. Проверьте соединение и повторите попытку."},
        {"ok with another display name", 200, QJsonObject {{"ok", true}, {"account", otherName}},
            "invalid_response", "Не удалось проверить ответ сервера. Повторите попытку."},
        {"ok without an account", 200, QJsonObject {{"ok", true}}, "invalid_response",
            "Не удалось проверить ответ сервера. Повторите попытку."},
        {"ok with errors", 200,
            QJsonObject {{"ok", true}, {"account", confirmed}, {"errors", QJsonObject {}}},
            "invalid_response", "Сервер вернул некорректный ответ."},
        {"refused with an account", 200, QJsonObject {{"ok", false}, {"account", confirmed}},
            "invalid_response", "Сервер вернул некорректный ответ."},
        {"no body", 200, QJsonValue(), "invalid_response", "Сервер вернул некорректный ответ."},
        {"a body of the wrong shape", 200, QJsonObject {{"ok", "yes"}}, "invalid_response",
            "Сервер вернул некорректный ответ."},
        {"a bad creation time", 200,
            QJsonObject {{"ok", true},
                {"account",
                    QJsonObject {{"id", confirmed["id"]}, {"nickname", "yuri"},
                        {"displayName", "Юра"}, {"createdAt", "tomorrow"}}}},
            "invalid_response", "Сервер вернул некорректный ответ."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Queued anew for each row, directly before the one request that consumes it.
        server.answerNext("POST", "/api/v1/users", c.status, c.body);
        const auto failure = failureOf(account);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), c.code);
        EXPECT_EQ(failure->message(), c.message);
    }
    server.dropNext("POST", "/api/v1/users", 5); // the client resends on its own
    const auto dropped = failureOf(account);
    ASSERT_TRUE(dropped);
    // With no HTTP answer at all the code is the same as for status 500, so the caller can offer a
    // retry.
    EXPECT_EQ(dropped->code(), "retryable");
}

TEST_F(RegistrationApiTest, ReportsATakenNicknameWithItsFieldMessage)
{
    // Handled by the server itself, with no canned answer, so the nickname is really occupied for
    // the next request.
    ASSERT_TRUE(
        settle(gateway.registerAccount(StoredAccount::pending("Taken", std::nullopt))).succeeded());
    // A separate pending attempt whose nickname differs only in case, so uniqueness ignores case.
    // Sending the first attempt again would be confirmed, not refused.
    const auto failure = failureOf(StoredAccount::pending("taken", std::nullopt));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "nickname_taken");
    EXPECT_EQ(failure->fieldErrors().at("nickname"), "Этот ник уже занят. Выберите другой.");
}
