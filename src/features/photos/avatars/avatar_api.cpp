/*
 * Asks the server for one avatar, with the device secret as bearer token, and sorts the answer:
 * checked image bytes, none when the server reports it as not found, or an AvatarFailure with a
 * text for the user.
 */
#include "features/photos/avatars/avatar_api.h"

#include "api/operations/accounts_api.h"
#include "api/serializer_registry.h"
#include "core/network/http_client.h"
#include "features/photos/avatars/avatar.h"

#include <exception>

namespace photos {

namespace {

const char kUnverified[] = "Не удалось проверить ответ сервера.";

} // namespace

AvatarApi::AvatarApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret)
    : m_client(std::move(client))
    , m_deviceSecret(std::move(deviceSecret))
{ }

QCoro::Task<std::optional<std::vector<std::uint8_t>>> AvatarApi::load(
    std::string userId, std::string avatarId)
{
    const api::AccountsApi accounts(m_client, api::standardSerializers());
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString("Bearer " + m_deviceSecret));
    std::optional<api::Response<api::GetAvatarResponse>> answer;
    std::exception_ptr error;
    try {
        auto task = accounts.getAvatar(userId, avatarId, std::move(options));
        answer = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const core::HttpFailure &failure) {
            // Kind Other is reported as an answer that could not be verified, the remaining kinds
            // as a failed download. An exception that is no HttpFailure passes through unchanged.
            if (failure.kind() == core::HttpFailureKind::Other)
                throw AvatarFailure(kUnverified);
            throw AvatarFailure("Не удалось загрузить фото.");
        }
    }
    // No error was caught, so `answer` holds a value here, though its record may still be absent.
    if (!answer->record)
        throw AvatarFailure(kUnverified);
    const auto &record = *answer->record;
    if (record.ok) {
        if (!record.image)
            throw AvatarFailure(kUnverified);
        // Canonical Base64 and a header within bounds, before anything decodes the pixels.
        co_return checkedServerAvatar(*record.image);
    }
    // The notFound flag alone means "no such avatar"; other refusals throw, so the caller can tell
    // absence from failure.
    if (record.errors && record.errors->notFound.value_or(false))
        co_return std::nullopt;
    throw AvatarFailure(kUnverified);
}

} // namespace photos
