/*
 * Loads and changes the account's own profile over HTTP. The client sends each call with a bearer
 * header, turns network and format errors into failures carrying text for the user, and accepts an
 * answer only if its fields agree with each other and with the account. The controller above it
 * lets one change run at a time: it raises a busy flag, awaits the gateway, replaces the held
 * profile on success, lowers the flag and returns a message on failure. Its coroutines copy the
 * shared pointers they need into locals before suspending, so they do not touch the controller
 * after that.
 */
#include "features/photos/profile/profile.h"

#include "api/operations/accounts_api.h"
#include "api/serializer_registry.h"
#include "core/encoding/base64.h"
#include "core/id/uuid.h"
#include "core/network/http_client.h"
#include "features/accounts/domain/registration_rules.h"
#include "features/photos/avatars/avatar.h"
#include "features/photos/avatars/avatar_pipeline.h"

#include <exception>

namespace photos {

namespace {

// For answers that arrived but break the expected shape or rules, as opposed to a server that
// could not be reached.
const char kUnverified[] = "Не удалось проверить ответ сервера.";

// Rethrows the error to sort it by type and always leaves by an exception; types not listed here
// pass through unchanged. Since it never returns, callers may rely on `answer` being set after
// their catch block.
[[noreturn]] void mapFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::HttpFailure &failure) {
        // The status counts only for a bad response that carries one; otherwise it is 0. A lost
        // connection and a 503 therefore both end at the last message, while 401 and 429 have
        // their own.
        const int status
            = failure.kind() == core::HttpFailureKind::BadResponse && failure.response()
            ? failure.response()->status
            : 0;
        if (failure.kind() == core::HttpFailureKind::Other)
            throw ProfileFailure(kUnverified);
        if (status == 401)
            throw ProfileFailure("Сервер не подтвердил аккаунт. Данные на устройстве сохранены.");
        if (status == 429)
            throw ProfileFailure("Слишком много запросов. Подождите минуту.");
        throw ProfileFailure("Не удалось связаться с сервером. Проверьте соединение.");
    } catch (const core::FormatError &) {
        throw ProfileFailure(kUnverified);
    }
}

Profile mapProfile(const api::UserProfile &profile, const std::string &accountId)
{
    // The answer must be for this very account, its names must pass the same rules as at
    // registration, and an avatar id must be a valid UUID. A missing display name or avatar id is
    // accepted.
    if (profile.id != accountId
        || accounts::RegistrationRules::nicknameError(QString::fromStdString(profile.nickname))
        || (profile.displayName
            && accounts::RegistrationRules::displayNameError(
                QString::fromStdString(*profile.displayName)))
        || (profile.avatarId && !core::isValidUuidText(*profile.avatarId)))
        throw ProfileFailure(kUnverified);
    return {profile.id, profile.nickname, profile.displayName, profile.createdAt, profile.avatarId};
}

api::CallOptions authorized(const std::string &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString("Bearer " + secret));
    return options;
}

} // namespace

ProfileApi::ProfileApi(
    std::shared_ptr<core::HttpClient> client, std::string accountId, std::string deviceSecret)
    : m_client(std::move(client))
    , m_accountId(std::move(accountId))
    , m_deviceSecret(std::move(deviceSecret))
{ }

QCoro::Task<Profile> ProfileApi::load()
{
    const api::AccountsApi accounts(m_client, api::standardSerializers());
    std::optional<api::Response<api::GetProfileResponse>> answer;
    try {
        auto task = accounts.getProfile(authorized(m_deviceSecret));
        answer = co_await std::move(task);
    } catch (...) {
        // The try covers only the call itself, so the ProfileFailure thrown by the checks below
        // does not go through the mapping.
        mapFailure(std::current_exception());
    }
    if (!answer->record || !answer->record->ok)
        throw ProfileFailure(kUnverified);
    co_return mapProfile(answer->record->profile, m_accountId);
}

QCoro::Task<Profile> ProfileApi::updateDisplayName(std::optional<std::string> name)
{
    const api::AccountsApi accounts(m_client, api::standardSerializers());
    api::UpdateDisplayNameRequest request;
    // `name` is copied rather than moved, because the answer is compared with it below.
    request.displayName = name;
    std::optional<api::Response<api::UpdateDisplayNameResponse>> answer;
    try {
        auto task = accounts.updateDisplayName(request, authorized(m_deviceSecret));
        answer = co_await std::move(task);
    } catch (...) {
        mapFailure(std::current_exception());
    }
    if (!answer->record)
        throw ProfileFailure(kUnverified);
    const auto &record = *answer->record;
    // Success requires the server to return exactly the name that was sent: after sending "Anna",
    // an ok answer with "Ann" falls through to the last throw. When none was sent, the profile
    // must come back without a name.
    if (record.ok && !record.errors && record.profile && record.profile->displayName == name)
        co_return mapProfile(*record.profile, m_accountId);
    // A proper refusal has no profile. Mixed answers, such as ok without a profile or a refusal
    // with one, match neither branch and count as unverified.
    if (!record.ok && !record.profile) {
        if (record.errors && record.errors->invalidDisplayName.value_or(false))
            throw ProfileFailure("Имя: не более 64 символов, без управляющих символов.");
        throw ProfileFailure("Сервер отклонил изменение имени.");
    }
    throw ProfileFailure(kUnverified);
}

QCoro::Task<Profile> ProfileApi::updateAvatar(std::vector<std::uint8_t> jpeg)
{
    const api::AccountsApi accounts(m_client, api::standardSerializers());
    api::UpdateAvatarRequest request;
    request.image = core::base64::encode(jpeg);
    std::optional<api::Response<api::UpdateAvatarResponse>> answer;
    try {
        auto task = accounts.updateAvatar(request, authorized(m_deviceSecret));
        answer = co_await std::move(task);
    } catch (...) {
        mapFailure(std::current_exception());
    }
    if (!answer->record)
        throw ProfileFailure(kUnverified);
    const auto &record = *answer->record;
    // The new avatar id comes from the server, so there is nothing to compare it with; it only has
    // to be present, and mapProfile checks its form.
    if (record.ok && !record.errors && record.profile && record.profile->avatarId)
        co_return mapProfile(*record.profile, m_accountId);
    if (!record.ok && !record.profile) {
        if (record.errors && record.errors->invalidImage.value_or(false))
            throw ProfileFailure("Сервер не принял изображение.");
        throw ProfileFailure("Сервер отклонил изменение фото.");
    }
    throw ProfileFailure(kUnverified);
}

QCoro::Task<Profile> ProfileApi::deleteAvatar()
{
    const api::AccountsApi accounts(m_client, api::standardSerializers());
    std::optional<api::Response<api::DeleteAvatarResponse>> answer;
    try {
        auto task = accounts.deleteAvatar(authorized(m_deviceSecret));
        answer = co_await std::move(task);
    } catch (...) {
        mapFailure(std::current_exception());
    }
    // An ok answer that still names an avatar contradicts the deletion and is not accepted.
    if (!answer->record || !answer->record->ok || answer->record->profile.avatarId)
        throw ProfileFailure(kUnverified);
    co_return mapProfile(answer->record->profile, m_accountId);
}

ProfileController::ProfileController(
    std::shared_ptr<ProfileGateway> gateway, std::shared_ptr<AvatarCache> cache)
    : m_gateway(std::move(gateway))
    , m_cache(std::move(cache))
{ }

QCoro::Task<void> ProfileController::load()
{
    // The local copy keeps the gateway alive while suspended; ProfileApi still reads its own
    // account id after its await.
    auto gateway = m_gateway;
    auto slot = m_profile;
    auto task = gateway->load();
    // Failures are not caught here, unlike in the changes: they reach the awaiting caller, and the
    // profile held before stays as it was.
    auto loaded = co_await std::move(task);
    *slot = std::move(loaded);
}

QCoro::Task<std::optional<QString>> ProfileController::updateDisplayName(QString text)
{
    // Both refusals return before the flag is raised, so they leave a running change's flag alone
    // and have nothing to undo.
    if (*m_busy)
        co_return QString::fromUtf8(kBusy);
    if (const auto error = accounts::RegistrationRules::displayNameError(text))
        co_return *error;
    auto busy = m_busy;
    auto slot = m_profile;
    auto gateway = m_gateway;
    *busy = true;
    // The normalised form is what gets sent and what the client compares with the answer. If
    // normalising yields nothing, none is sent, which asks for a profile without a display name.
    const auto normalized = accounts::RegistrationRules::normalizeDisplayName(text);
    std::optional<std::string> name;
    if (normalized)
        name = normalized->toStdString();
    std::optional<QString> message;
    try {
        auto task = gateway->updateDisplayName(name);
        auto saved = co_await std::move(task);
        *slot = std::move(saved);
    } catch (const ProfileFailure &failure) {
        message = QString::fromStdString(failure.message());
    } catch (const std::exception &) {
        // ProfileFailure already carries text for the user; other standard exceptions get this
        // general message. Each handler falls through to the line that lowers the flag.
        message = QStringLiteral("Не удалось сохранить имя.");
    }
    *busy = false;
    co_return message;
}

QCoro::Task<std::optional<QString>> ProfileController::updateAvatar(
    std::function<std::vector<std::uint8_t>()> encode)
{
    if (*m_busy)
        co_return QString::fromUtf8(kBusy);
    auto busy = m_busy;
    auto slot = m_profile;
    auto gateway = m_gateway;
    auto cache = m_cache;
    *busy = true;
    std::optional<QString> message;
    try {
        // The encoder runs inside the try and before any suspension, so an AvatarFailure it throws
        // becomes the returned message and nothing is sent.
        auto jpeg = encode();
        // Passed as a copy, because the same bytes are moved into the cache after the upload
        // succeeds.
        auto task = gateway->updateAvatar(jpeg);
        auto saved = co_await std::move(task);
        // Every avatar view shows the new picture at once, without a download.
        if (cache && saved.avatarId)
            cache->put(*saved.avatarId, std::move(jpeg));
        *slot = std::move(saved);
    } catch (const ProfileFailure &failure) {
        message = QString::fromStdString(failure.message());
    } catch (const AvatarFailure &failure) {
        message = QString::fromStdString(failure.message());
    } catch (const std::exception &) {
        message = QStringLiteral("Не удалось сохранить фото.");
    }
    *busy = false;
    co_return message;
}

// Differs from the overload above in awaiting the encoding instead of running it in place. The
// flag is already up by then, so another change is refused during the encoding as well as the
// upload.
QCoro::Task<std::optional<QString>> ProfileController::updateAvatar(
    std::vector<std::uint8_t> normalized, AvatarCrop crop)
{
    if (*m_busy)
        co_return QString::fromUtf8(kBusy);
    auto busy = m_busy;
    auto slot = m_profile;
    auto gateway = m_gateway;
    auto cache = m_cache;
    *busy = true;
    std::optional<QString> message;
    try {
        auto jpeg = co_await prepareAvatar(std::move(normalized), crop);
        auto task = gateway->updateAvatar(jpeg);
        auto saved = co_await std::move(task);
        // The bytes are stored under the id the server assigned, and before the profile is
        // replaced, so whoever reads the new id from the profile finds its picture cached. It also
        // has to precede the move of `saved`. The cache may be null, and then this step is
        // skipped.
        if (cache && saved.avatarId)
            cache->put(*saved.avatarId, std::move(jpeg));
        *slot = std::move(saved);
    } catch (const ProfileFailure &failure) {
        message = QString::fromStdString(failure.message());
    } catch (const AvatarFailure &failure) {
        message = QString::fromStdString(failure.message());
    } catch (const std::exception &) {
        message = QStringLiteral("Не удалось сохранить фото.");
    }
    *busy = false;
    co_return message;
}

// Follows the same steps as the other changes but leaves the cache alone: the stored profile
// simply no longer has an avatar id to look up.
QCoro::Task<std::optional<QString>> ProfileController::deleteAvatar()
{
    if (*m_busy)
        co_return QString::fromUtf8(kBusy);
    auto busy = m_busy;
    auto slot = m_profile;
    auto gateway = m_gateway;
    *busy = true;
    std::optional<QString> message;
    try {
        auto task = gateway->deleteAvatar();
        auto saved = co_await std::move(task);
        *slot = std::move(saved);
    } catch (const ProfileFailure &failure) {
        message = QString::fromStdString(failure.message());
    } catch (const AvatarFailure &failure) {
        message = QString::fromStdString(failure.message());
    } catch (const std::exception &) {
        message = QStringLiteral("Не удалось сохранить фото.");
    }
    *busy = false;
    co_return message;
}

} // namespace photos
