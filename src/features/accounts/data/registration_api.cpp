/*
 * Sends one registration request and turns the answer into the creation time or a
 * RegistrationFailure. Failures of the HTTP call are judged by status in fromHttp, and a
 * well-formed refusal by its flags in refusal. An accepted answer still has to match the account
 * that was sent before its time is returned. The failure kind tells the caller what happened,
 * while the text and the field errors are ready to show.
 */
#include "features/accounts/data/registration_api.h"

#include "core/config/app_info.h"
#include "core/config/device_name.h"
#include "core/network/http_types.h"
#include "features/accounts/domain/account_texts.h"
#include "features/accounts/domain/registration_failure.h"

namespace accounts {

namespace {

using Failure = RegistrationFailure;

const char *const kBadAnswer = "Сервер вернул некорректный ответ.";
const char *const kUnverifiedAnswer = "Не удалось проверить ответ сервера. Повторите попытку.";

bool set(const std::optional<bool> &flag)
{
    return flag.value_or(false);
}

Failure badAnswer()
{
    return Failure(Failure::kInvalidResponse, kBadAnswer);
}

// What the HTTP client's failure means for a registration: the status decides, not the body.
Failure fromHttp(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    if (failure.kind() == core::HttpFailureKind::Other && response && response->status >= 200
        && response->status < 300)
        return badAnswer(); // the answer arrived but could not be read as the record
    // Without a response the status stays 0, which matches no case below and ends as retryable,
    // just as a 500 does.
    const int status = response ? response->status : 0;
    if (status == 429)
        return Failure(Failure::kRateLimited, "Слишком много попыток. Подождите минуту.");
    if (status == 400)
        return Failure(Failure::kInvalidRequest, "Сервер отклонил формат запроса регистрации.");
    return Failure(Failure::kRetryable,
        "Не удалось завершить регистрацию. Проверьте соединение и повторите попытку.");
}

} // namespace

// An empty device name source is replaced with core::DeviceName::load, so registerAccount can call
// m_deviceName without a check.
RegistrationApi::RegistrationApi(
    std::shared_ptr<api::AccountsApi> accounts, DeviceNameSource deviceName)
    : m_accounts(std::move(accounts))
    , m_deviceName(deviceName ? std::move(deviceName) : DeviceNameSource(&core::DeviceName::load))
{ }

// Several flags may be set at once, so the order of the tests decides: reserved nickname, then
// conflict, then a free-standing "taken", then invalid fields. With nicknameTaken and
// invalidDisplayName both set, the result is kInvalidRequest with only a displayName error.
RegistrationFailure RegistrationApi::refusal(const std::optional<api::RegistrationErrors> &errors)
{
    const api::RegistrationErrors flags = errors.value_or(api::RegistrationErrors {});
    if (set(flags.nicknameReserved))
        return Failure(Failure::kNicknameTaken, "Ник Vesk зарезервирован.",
            {{"nickname", texts::kReservedNicknameField.toStdString()}});
    if (set(flags.attemptConflict))
        return Failure(Failure::kConflict,
            "Данные регистрации не совпадают. Сохранённая попытка оставлена на устройстве.");
    // All six flags make the request invalid, but only the nickname and the display name get a
    // field error below. invalidPlatform alone gives kInvalidRequest with an empty field map.
    const bool invalid = set(flags.invalidAccountId) || set(flags.invalidNickname)
        || set(flags.invalidDisplayName) || set(flags.invalidDeviceSecret)
        || set(flags.invalidDeviceName) || set(flags.invalidPlatform);
    if (set(flags.nicknameTaken) && !invalid)
        return Failure(Failure::kNicknameTaken, "Этот ник уже занят.",
            {{"nickname", "Этот ник уже занят. Выберите другой."}});
    // Also reached when the server refuses without an errors object, since all flags then count as
    // false.
    if (!invalid)
        return Failure(Failure::kOperationFailed,
            "Регистрация отклонена. Сохранённая попытка оставлена на устройстве.");
    Failure::FieldErrors fields;
    if (set(flags.invalidNickname))
        fields.emplace("nickname", texts::kNicknameRule.toStdString());
    if (set(flags.invalidDisplayName))
        fields.emplace("displayName", "Имя: не более 64 символов, без управляющих символов.");
    return Failure(
        Failure::kInvalidRequest, "Сервер отклонил данные регистрации.", std::move(fields));
}

QCoro::Task<core::UtcTime> RegistrationApi::registerAccount(StoredAccount account)
{
    const QString deviceName = co_await m_deviceName();
    api::RegisterUserRequest request;
    request.accountId = account.id;
    request.nickname = account.nickname;
    request.displayName = account.displayName;
    request.deviceSecret = std::string(account.deviceSecret.text());
    request.deviceName = deviceName.toStdString();
    request.platform = core::kPlatformWord; // the platform this build runs on

    api::Response<api::RegisterUserResponse> answer;
    try {
        // Only this call is guarded. The failures thrown further down are already
        // RegistrationFailures and need no translation.
        answer = co_await m_accounts->registerUser(request); // no Authorization: not yet a device
    } catch (const core::HttpFailure &e) {
        throw fromHttp(e);
    } catch (const core::FormatError &) {
        throw badAnswer();
    }

    if (!answer.record)
        throw badAnswer();
    const auto &body = *answer.record;
    // The body must not contradict itself. A refusal that carries an account, or a success that
    // carries errors, counts as an invalid answer, because neither half can be relied on.
    if (!body.ok) {
        if (body.account)
            throw badAnswer();
        throw refusal(body.errors);
    }
    if (body.errors)
        throw badAnswer();
    // The server must have made exactly the account we asked for, or we would keep a record
    // that does not match it.
    if (!body.account || body.account->id != account.id
        || body.account->nickname != account.nickname
        || body.account->displayName != account.displayName)
        throw Failure(Failure::kInvalidResponse, kUnverifiedAnswer);
    co_return body.account->createdAt;
}

} // namespace accounts
