/*
 * Fetches and uploads encrypted photo blobs through the generated API client, carrying them as
 * Base64 inside JSON. Both calls check their arguments, build the authorisation headers, await the
 * request and then test the answer before trusting any of it. Transport errors pass through
 * mapFailure, which turns HTTP failures into messages for the user. A refused PIN session or a
 * changed history key is also reported through the callbacks given at construction, before the
 * exception is thrown.
 */
#include "features/photos/data/photos_api.h"

#include "api/operations/photos_api.h"
#include "api/serializer_registry.h"
#include "core/encoding/base64.h"
#include "core/network/http_client.h"
#include "features/photos/domain/photo_descriptor.h"
#include "features/photos/domain/photo_failure.h"

#include <algorithm>
#include <exception>

namespace photos {

namespace {

const char kLocked[] = "Приложение заблокировано. Введите PIN.";
const char kSessionClosed[] = "Сеанс защиты закрыт. Введите PIN.";
const char kUnverified[] = "Не удалось проверить ответ сервера о фотографии.";
const char kDamaged[] = "Сервер вернул повреждённую фотографию.";
// The Base64 length of the largest blob.
constexpr std::size_t kMaxCiphertextChars = 682724;
// A photo is the largest answer the client reads without raising its limit; its JSON members
// around the ciphertext take far less than this margin.
static_assert(
    core::HttpClientOptions::kDefaultMaxAnswerBytes >= qint64(kMaxCiphertextChars) + 65536);
constexpr std::size_t kGrantBytes = 32;

// Covers both a null pointer and an empty buffer, so callers may dereference after it returns
// true.
bool present(const std::shared_ptr<const core::SecretBytes> &copy)
{
    return copy && !copy->empty();
}

bool allZero(const core::SecretBytes &bytes)
{
    return std::all_of(bytes.data(), bytes.data() + bytes.size(), [](auto b) { return b == 0; });
}

bool wellFormedBlob(const std::vector<std::uint8_t> &blob)
{
    const auto size = static_cast<std::int64_t>(blob.size());
    return size >= PhotoLimits::kMinBlob && size <= PhotoLimits::kMaxBlob && blob[0] == 0x01;
}

} // namespace

// The callbacks may be empty and are tested before use. Without leaseValid a grant is sent with no
// lease check. Grant and proof are held by shared pointer, so their bytes are not duplicated here.
PhotosApi::PhotosApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
    std::function<void()> pinChanged, std::function<void()> keyChanged,
    std::shared_ptr<const core::SecretBytes> grant, std::function<bool()> leaseValid,
    std::shared_ptr<const core::SecretBytes> proof)
    : m_client(std::move(client))
    , m_deviceSecret(std::move(deviceSecret))
    , m_pinChanged(std::move(pinChanged))
    , m_keyChanged(std::move(keyChanged))
    , m_grant(std::move(grant))
    , m_leaseValid(std::move(leaseValid))
    , m_proof(std::move(proof))
{ }

// Notifies the owner, then throws, so it never returns normally; headers and mapFailure rely on
// that to stop. A missing callback leaves only the exception.
void PhotosApi::pinChanged() const
{
    if (m_pinChanged)
        m_pinChanged();
    throw PhotoFailure(kSessionClosed);
}

// Sends the device secret every time, plus a grant or a proof when one is held. With neither, the
// request goes out with the device secret alone. The lease is asked about for each request,
// because it can run out during the life of this object.
core::HttpHeaders PhotosApi::headers() const
{
    core::HttpHeaders out;
    out.set("Authorization", QByteArray::fromStdString("Bearer " + m_deviceSecret));
    if (present(m_grant)) {
        if (m_leaseValid && !m_leaseValid())
            pinChanged();
        // A session unlocks by one protocol: a proof beside a grant is not one of ours.
        if (present(m_proof) || m_grant->size() != kGrantBytes || allZero(*m_grant))
            throw PhotoFailure(kLocked);
        out.set("X-Pin-Grant", QByteArray::fromStdString(core::base64::encode(m_grant->view())));
        return out;
    }
    if (present(m_proof)) {
        if (allZero(*m_proof))
            throw PhotoFailure(kLocked);
        out.set("X-Pin-Proof", QByteArray::fromStdString(core::base64::encode(m_proof->view())));
    }
    return out;
}

// Always leaves by an exception, which is why callers may read the answer right after it. Errors
// other than HttpFailure pass through unchanged.
void PhotosApi::mapFailure(std::exception_ptr error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const core::HttpFailure &failure) {
        if (failure.kind() == core::HttpFailureKind::Cancelled)
            throw PhotoFailure("Загрузка фотографии остановлена.");
        // Failures without a server response get status 0, match none of the codes below and end
        // as the connection message.
        const int status
            = failure.kind() == core::HttpFailureKind::BadResponse && failure.response()
            ? failure.response()->status
            : 0;
        // Only these four codes mean the PIN session is over. A 403 with another code, or with
        // none, falls through to the general message, whereas a 401 closes the session whatever
        // its code.
        if (status == 403) {
            const auto code = failure.responseCode();
            if (code
                && (*code == "pinChanged" || *code == "pinRequired" || *code == "pinInvalid"
                    || *code == "pinLocked"))
                pinChanged();
        }
        if (status == 401)
            pinChanged();
        if (status == 429)
            throw PhotoFailure("Слишком много запросов. Повторите позже.");
        throw PhotoFailure("Нет связи с сервером. Не удалось передать фотографию.");
    }
}

QCoro::Task<std::vector<std::uint8_t>> PhotosApi::get(
    std::string photoId, std::optional<core::CancelToken> token)
{
    if (!PhotoLimits::validId(photoId))
        throw PhotoFailure("Некорректная фотография.");
    api::CallOptions options;
    // Built outside the try block, so a PhotoFailure from the headers reaches the caller directly
    // and no request is sent.
    options.headers = headers();
    options.cancelToken = token;
    const api::PhotosApi client(m_client, api::standardSerializers());
    std::optional<api::Response<api::GetPhotoResponse>> answer;
    std::exception_ptr error;
    try {
        auto task = client.getPhoto(photoId, std::move(options));
        answer = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        mapFailure(error);
    if (!answer->record)
        throw PhotoFailure(kUnverified);
    const auto &record = *answer->record;
    if (!record.ok)
        throw PhotoFailure("Фотография больше недоступна.");
    if (record.errors)
        throw PhotoFailure(kUnverified);
    // The id must match the one asked for, so an answer about another photo is not handed out
    // under this id.
    if (!record.photo || record.photo->photoId != photoId)
        throw PhotoFailure(kDamaged);
    const auto &text = record.photo->ciphertext;
    // Checked before decoding to bound the memory used: four characters give at most three bytes,
    // so 682724 characters decode to no more than 512043.
    if (text.size() > kMaxCiphertextChars)
        throw PhotoFailure(kDamaged);
    auto bytes = core::base64::decode(text);
    if (!bytes || !wellFormedBlob(*bytes))
        throw PhotoFailure(kDamaged);
    co_return std::move(*bytes);
}

// Returns normally only when the server confirms this very id and size. Every refusal becomes a
// PhotoFailure with its own text, so the caller needs no status code.
QCoro::Task<void> PhotosApi::upload(std::string photoId, std::vector<std::uint8_t> blob,
    std::int64_t generation, std::optional<core::CancelToken> token)
{
    if (!PhotoLimits::validId(photoId) || generation < 1 || !wellFormedBlob(blob))
        throw PhotoFailure("Некорректная фотография для отправки.");
    api::UploadPhotoRequest request;
    request.ciphertext = core::base64::encode(blob);
    request.keyGeneration = generation;
    api::CallOptions options;
    options.headers = headers();
    options.cancelToken = token;
    const api::PhotosApi client(m_client, api::standardSerializers());
    std::optional<api::Response<api::UploadPhotoResponse>> answer;
    std::exception_ptr error;
    try {
        auto task = client.uploadPhoto(photoId, request, std::move(options));
        answer = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        mapFailure(error);
    if (!answer->record)
        throw PhotoFailure(kUnverified);
    const auto &record = *answer->record;
    if (record.ok && !record.errors) {
        // The size compared is that of the raw blob, not of its longer Base64 text.
        if (!record.photo || record.photo->photoId != photoId
            || record.photo->size != static_cast<std::int64_t>(blob.size()))
            throw PhotoFailure("Сервер подтвердил другую фотографию.");
        co_return;
    }
    // Success together with errors contradicts itself, so it is not taken as a confirmation.
    if (record.ok)
        throw PhotoFailure(kUnverified);
    // An absent errors object and an absent flag both read as false. The flags are tried in order
    // and the first one set decides the message, so keyChanged wins over the rest.
    const auto flag = [&](const std::optional<bool> api::UploadPhotoErrors::*member) {
        return record.errors && (record.errors.value().*member).value_or(false);
    };
    if (flag(&api::UploadPhotoErrors::keyChanged)) {
        // The callback runs before the throw, so the owner learns of the changed key even if the
        // caller drops the exception.
        if (m_keyChanged)
            m_keyChanged();
        throw PhotoFailure("История уничтожена на сервере.");
    }
    if (flag(&api::UploadPhotoErrors::storageFull))
        throw PhotoFailure(
            "На сервере временно нет места для фотографий. Повторите отправку позже.");
    if (flag(&api::UploadPhotoErrors::rateLimited))
        throw PhotoFailure("Слишком много фотографий. Повторите отправку позже.");
    if (flag(&api::UploadPhotoErrors::photoConflict))
        throw PhotoFailure("Содержимое фотографии с этим идентификатором отличается.");
    throw PhotoFailure("Сервер отклонил фотографию.");
}

} // namespace photos
