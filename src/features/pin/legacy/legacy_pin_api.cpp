/*
 * Talks to the server about the older PIN: reads its state, sets it, changes it and removes it. A
 * PIN is represented by a salt and a proof; a new proof travels in the request body, the current
 * one in a header that withProof adds. The methods check proof sizes first, clear raw proofs once
 * encoded, send a single request without a retry, and report trouble as a PinFailure whose message
 * is ready for display.
 */
#include "features/pin/legacy/legacy_pin_api.h"

#include "api/operations/pin_api.h"
#include "api/serializer_registry.h"
#include "core/encoding/base64.h"
#include "core/network/http_client.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_crypto.h"

#include <sodium.h>

namespace pin {

namespace {

constexpr const char *kOffline = "Нет связи с сервером. Повторите попытку.";
constexpr const char *kDamagedParameters = "Сервер вернул повреждённые параметры PIN.";

api::CallOptions bearer(const std::string &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(secret));
    return options;
}

api::CallOptions withProof(const std::string &secret, const core::SecretBytes &proof)
{
    auto options = bearer(secret);
    auto text = core::base64::encode(proof.view());
    options.headers.set("X-Pin-Proof", QByteArray::fromStdString(text));
    // The header has its own copy by now, so the intermediate text is zeroed before its memory is
    // released.
    sodium_memzero(text.data(), text.size());
    return options;
}

// A refusal of a proof-carrying request, by the code of its body.
PinFailure refusal(const core::HttpFailure &failure)
{
    // A failure without one of these codes, a server error included, is shown as a lost
    // connection.
    const auto code = failure.responseCode();
    if (code == "pinInvalid")
        return PinFailure("Неверный текущий PIN.");
    if (code == "pinChanged")
        return PinFailure("PIN уже изменён на другом устройстве.");
    if (code == "pinLocked")
        return PinFailure("После неверных попыток ввод PIN временно заблокирован.");
    return PinFailure(kOffline);
}

void checkProof(const core::SecretBytes &proof)
{
    // Tests the length alone; the content of the proof is for the server to judge.
    if (proof.size() != PinCrypto::kKeySize)
        throw PinFailure("Локальный секрет PIN повреждён.");
}

} // namespace

PinApi::PinApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret)
    : m_client(std::move(client))
    , m_deviceSecret(std::move(deviceSecret))
{ }

QCoro::Task<PinStatus> PinApi::status() const
{
    const api::PinApi pins(m_client, api::standardSerializers());
    std::optional<api::PinStatusResponse> answer;
    try {
        auto response = co_await pins.getPinStatus(bearer(m_deviceSecret));
        answer = std::move(response.record);
    } catch (const core::HttpFailure &) {
        // The HTTP status is not looked at: here every HTTP failure reads as being offline.
        throw PinFailure(kOffline);
    }
    if (!answer || !answer->ok)
        throw PinFailure("Не удалось проверить состояние PIN.");
    // Returns before the salt is read, because an account without a PIN need not have one.
    if (!answer->status.configured)
        co_return PinStatus {};
    const auto salt = core::base64::decode(answer->status.salt.value_or(""));
    // Text that does not decode and a salt of the wrong length are treated alike, since a proof
    // derived from either could not match.
    if (!salt || salt->size() != PinCrypto::kSaltSize)
        throw PinFailure(kDamagedParameters);
    co_return PinStatus {true, *salt, answer->status.lockedUntil, false};
}

QCoro::Task<void> PinApi::configure(Salt salt, core::SecretBytes proof) const
{
    checkProof(proof);
    const api::PinApi pins(m_client, api::standardSerializers());
    api::ConfigurePinRequest request {
        core::base64::encode(salt), core::base64::encode(proof.view())};
    // Must follow the encoding above. From here on the request's text is the copy this method
    // works with.
    proof.clear();
    std::optional<api::ConfigurePinResponse> answer;
    try {
        auto response = co_await pins.configurePin(request, bearer(m_deviceSecret));
        answer = std::move(response.record);
    } catch (const core::HttpFailure &) {
        // Zeroed on this path as well, because the throw skips the same step after the try block.
        sodium_memzero(request.proof.data(), request.proof.size());
        throw PinFailure(kOffline);
    }
    sodium_memzero(request.proof.data(), request.proof.size());
    if (answer && answer->ok)
        co_return;
    // A refusal can also arrive in a normal answer, so `errors` is read apart from HTTP failures.
    // This one means a PIN exists already and the user should enter it.
    if (answer && answer->errors && answer->errors->alreadyConfigured.value_or(false))
        throw PinFailure("PIN уже настроен. Введите существующий код.");
    throw PinFailure("Сервер отклонил настройку PIN.");
}

QCoro::Task<void> PinApi::change(
    core::SecretBytes currentProof, Salt salt, core::SecretBytes proof) const
{
    // Both proofs are checked before either is encoded or cleared, so a bad one stops the change
    // with nothing sent.
    checkProof(currentProof);
    checkProof(proof);
    const api::PinApi pins(m_client, api::standardSerializers());
    api::ChangePinRequest request {core::base64::encode(salt), core::base64::encode(proof.view())};
    proof.clear();
    // The current proof authorises the change and goes into the header, while the body holds its
    // replacement. It has to be encoded before the clear on the next line.
    auto options = withProof(m_deviceSecret, currentProof);
    currentProof.clear();
    std::optional<api::ChangePinResponse> answer;
    try {
        auto response = co_await pins.changePin(request, std::move(options));
        answer = std::move(response.record);
    } catch (const core::HttpFailure &failure) {
        sodium_memzero(request.proof.data(), request.proof.size());
        // Unlike configure, this request carries the current proof, so the body code can tell a
        // wrong PIN, a PIN changed elsewhere and a lock apart.
        throw refusal(failure);
    }
    sodium_memzero(request.proof.data(), request.proof.size());
    if (answer && answer->ok)
        co_return;
    if (answer && answer->errors && answer->errors->notConfigured.value_or(false))
        throw PinFailure("PIN уже убран на другом устройстве.");
    throw PinFailure("Сервер отклонил смену PIN.");
}

QCoro::Task<void> PinApi::remove(core::SecretBytes currentProof) const
{
    checkProof(currentProof);
    const api::PinApi pins(m_client, api::standardSerializers());
    // Removal has no body: the proof in the header is all the server gets besides the device
    // secret.
    auto options = withProof(m_deviceSecret, currentProof);
    currentProof.clear();
    std::optional<api::RemovePinResponse> answer;
    try {
        auto response = co_await pins.removePin(std::move(options));
        answer = std::move(response.record);
    } catch (const core::HttpFailure &failure) {
        throw refusal(failure);
    }
    // A missing record counts as a refusal, so returning normally means the server confirmed the
    // removal.
    if (!answer || !answer->ok)
        throw PinFailure("Сервер отклонил удаление PIN.");
}

} // namespace pin
