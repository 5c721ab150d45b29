/*
 * Runs the steps of the device-PIN exchange as authenticated server calls and turns raw answers
 * into checked values or a PinProtocolFailure. The calls share a shape: build the request, hand it
 * to runPinCall, take the record through recordOf, let denyAttempt report a refusal where the
 * answer has error flags, then check the fields. An unlock goes prepare, begin, finish, with the
 * attempt from prepare passed to the next two; the grant from finish then feeds renew and close.
 * The object keeps just the client, device secret and clock, so callers hold the attempt.
 */
#include "features/pin/data/pin_protocol_api.h"

#include "api/operations/device_pin_api.h"
#include "api/operations/devices_api.h"
#include "api/serializer_registry.h"
#include "core/encoding/base64.h"
#include "core/encoding/text_form.h"
#include "features/pin/data/pin_protocol_call.h"
#include "features/pin/domain/pin_bytes.h"

namespace pin {

namespace {

using core::session::PinProtocolFailure;

const char *const kInvalid = "Повреждён ответ протокола PIN.";

PinProtocolFailure invalidResponse()
{
    return PinProtocolFailure("invalidResponse", kInvalid);
}

PinCallTexts protocolTexts()
{
    // Runs after runPinCall has given up. A cancelled request without a response also counts as
    // transient, so it ends as "offline". A 401 gets its own message for two body codes; with
    // another code it falls through to "unavailable".
    return {kInvalid, [](const core::HttpFailure &failure, bool transient) {
                if (transient)
                    return PinProtocolFailure(
                        "offline", "Нет связи с сервером. Повторите эту попытку.");
                if (failure.response() && failure.response()->status == 401) {
                    const auto code = failure.responseCode();
                    if (code == "unauthorized")
                        return PinProtocolFailure("unauthorized",
                            "Сервер не подтвердил доступ к аккаунту на этом устройстве.");
                    if (code == "deviceRevoked")
                        return PinProtocolFailure(
                            "deviceRevoked", "Это устройство отключено от аккаунта.");
                }
                return PinProtocolFailure(
                    "unavailable", "Не удалось выполнить вход. Повторите попытку.");
            }};
}

// The reference points into `response`, so callers keep the response in a local for as long as
// they read the record.
template <class R> const R &recordOf(const api::Response<R> &response)
{
    if (!response.record)
        throw invalidResponse();
    return *response.record;
}

void denyAttempt(const std::optional<api::PinAttemptErrors> &errors)
{
    // Must run before the caller's `ok` check, which would otherwise report a plain refusal as
    // "invalidResponse". The first flag set wins, so an answer with both pinInvalid and pinLocked
    // reads as "pinInvalid". An error object with no known flag set still refuses the attempt.
    if (!errors)
        return;
    if (errors->pinInvalid.value_or(false))
        throw PinProtocolFailure("pinInvalid", "Неверный PIN.");
    if (errors->pinLocked.value_or(false))
        throw PinProtocolFailure("pinLocked", "Ввод PIN временно заблокирован.");
    if (errors->revisionConflict.value_or(false))
        throw PinProtocolFailure("revisionConflict", "Защита устройства изменилась.");
    throw PinProtocolFailure(
        "attemptUnavailable", "Попытка PIN недоступна. Проверьте состояние устройства.");
}

core::SecretBytes decodeStrict(const std::string &text, std::size_t size)
{
    // Decoding happens after runPinCall has returned, outside its own FormatError handler, so the
    // error has to be translated here.
    try {
        return core::base64::decodeSecret(text, size, "PIN protocol value");
    } catch (const core::FormatError &) {
        throw invalidResponse();
    }
}

std::string encode(const core::SecretBytes &bytes)
{
    return core::base64::encode(bytes.view());
}

PinProtocolAccess accept(const api::PinAccess &access, core::UtcTime now)
{
    auto grant = decodeStrict(access.grant, 32);
    // The server may shorten a grant's life but not stretch it past 300 seconds by the local
    // clock. Accepted at 12:00:00, an expiry of 12:10:00 becomes 12:05:00, while 12:02:00 is kept.
    // An expiry equal to `now` is already refused.
    const auto cap = addSeconds(now, 300);
    if (pinProofWiped(grant) || !(access.expiresAt > now))
        throw invalidResponse(); // `grant` wipes itself
    return {std::move(grant), access.expiresAt < cap ? access.expiresAt : cap};
}

} // namespace

PinProtocolApi::PinProtocolApi(
    std::shared_ptr<core::HttpClient> client, std::string deviceSecret, WallClock clock)
    : m_client(std::move(client))
    , m_deviceSecret(std::move(deviceSecret))
    , m_clock(clock ? std::move(clock) : WallClock(&core::UtcTime::now))
{ }

namespace {

api::CallOptions bearer(const std::string &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(secret));
    return options;
}

} // namespace

QCoro::Task<PinProtocolStatus> PinProtocolApi::status() const
{
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    // runPinCall needs a factory rather than a task, because its retry has to start a second call.
    // The captures are copies, so both rounds send the same data. The std::function type is
    // spelled out because T cannot be deduced from a bare lambda.
    const std::function<QCoro::Task<api::Response<api::DevicePinStatusResponse>>()> request
        = [pins, options = bearer(m_deviceSecret)] { return pins.getDevicePinStatus(options); };
    const auto response = co_await runPinCall(request, protocolTexts());
    const auto &answer = recordOf(response);
    const auto &s = answer.status;
    // Revision 0 with a configured PIN is accepted just when migration is required: {configured,
    // 0, migrationRequired} passes, {configured, 0} alone does not.
    if (!answer.ok || s.protocolVersion != 1 || s.revision < 0
        || (s.configured && s.revision == 0 && !s.migrationRequired))
        throw invalidResponse();
    co_return PinProtocolStatus {s.revision, s.configured, s.migrationRequired, s.lockedUntil};
}

namespace {

QCoro::Task<api::DevicesResponse> listDevices(
    std::shared_ptr<core::HttpClient> client, std::string secret)
{
    const api::DevicesApi devices(client, api::standardSerializers());
    const std::function<QCoro::Task<api::Response<api::DevicesResponse>>()> request
        = [devices, options = bearer(secret)] { return devices.listDevices(options); };
    const auto response = co_await runPinCall(request, protocolTexts());
    const auto answer = recordOf(response);
    if (!answer.ok)
        throw invalidResponse();
    // Exactly one entry must be marked current. With none or two, currentDevice could not tell
    // which id belongs to this secret.
    int current = 0;
    for (const auto &device : answer.devices)
        current += device.current ? 1 : 0;
    if (current != 1)
        throw invalidResponse();
    co_return answer;
}

} // namespace

QCoro::Task<std::string> PinProtocolApi::currentDevice() const
{
    const auto answer = co_await listDevices(m_client, m_deviceSecret);
    for (const auto &device : answer.devices) {
        if (device.current) {
            if (!core::isLowerUuidText(device.id))
                throw invalidResponse();
            co_return device.id;
        }
    }
    throw invalidResponse();
}

QCoro::Task<bool> PinProtocolApi::soleDevice() const
{
    const auto answer = co_await listDevices(m_client, m_deviceSecret);
    // listDevices has already proved that one entry is the current device, so a size of 1 means
    // there is no other.
    co_return answer.devices.size() == 1;
}

QCoro::Task<PinProtocolAttempt> PinProtocolApi::prepare(std::int64_t expectedRevision) const
{
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::PreparePinAttemptRequest body {expectedRevision};
    const std::function<QCoro::Task<api::Response<api::PreparePinAttemptResponse>>()> request
        = [pins, body, options = bearer(m_deviceSecret)] {
              return pins.preparePinAttempt(body, options);
          };
    const auto response = co_await runPinCall(request, protocolTexts());
    const auto &answer = recordOf(response);
    denyAttempt(answer.errors);
    // The attempt must be for the revision asked for and still unexpired. An expected revision
    // below 1 fails even if the server echoes it.
    if (!answer.ok || !answer.attempt || !isProtocolUuid(answer.attempt->attemptId)
        || answer.attempt->revision != expectedRevision || expectedRevision < 1
        || !(answer.attempt->expiresAt > now()))
        throw invalidResponse();
    const auto &a = *answer.attempt;
    co_return PinProtocolAttempt {a.attemptId, a.credentialId, a.revision, a.expiresAt};
}

// Parameters are taken by value so that the coroutine frame owns them across its suspensions;
// references could outlive the caller's objects.
QCoro::Task<PinProtocolChallenge> PinProtocolApi::begin(
    PinProtocolAttempt attempt, core::SecretBytes loginRequest) const
{
    if (loginRequest.size() != 96)
        throw invalidResponse();
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::BeginPinAttemptRequest body {attempt.attemptId, encode(loginRequest)};
    const std::function<QCoro::Task<api::Response<api::BeginPinAttemptResponse>>()> request
        = [pins, body, options = bearer(m_deviceSecret)] {
              return pins.beginPinAttempt(body, options);
          };
    const auto response = co_await runPinCall(request, protocolTexts());
    const auto &answer = recordOf(response);
    denyAttempt(answer.errors);
    // The context is rebuilt from the attempt and must match the server's text exactly, which ties
    // the challenge to this credential, revision and attempt. Revision 3 gives
    // "vesk/pin/1|<credentialId>|3|<attempt id without hyphens>|unlock". The expiry must also
    // equal the one prepare returned.
    const std::string context = "vesk/pin/1|" + attempt.credentialId + "|"
        + std::to_string(attempt.revision) + "|" + uuidHex(attempt.attemptId) + "|unlock";
    if (!answer.ok || !answer.challenge || answer.challenge->attemptId != attempt.attemptId
        || answer.challenge->context != context || answer.challenge->messages.size() != 2
        || answer.challenge->expiresAt != attempt.expiresAt)
        throw invalidResponse();
    PinProtocolChallenge challenge {context, {}};
    // Order matters, since the position in `responses` is what tells the two messages apart. One
    // that does not decode to 320 bytes rejects the whole challenge.
    for (const auto &message : answer.challenge->messages)
        challenge.responses.push_back(decodeStrict(message, 320));
    co_return challenge;
}

QCoro::Task<PinProtocolAccess> PinProtocolApi::finish(
    PinProtocolAttempt attempt, core::SecretBytes message, api::EmergencyMaterial material) const
{
    // 64 zero bytes are sent too: they tell the server that no response opened.
    if (message.size() != 64)
        throw invalidResponse();
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::FinishPinAttemptRequest body {
        attempt.attemptId, encode(message), std::move(material)};
    const std::function<QCoro::Task<api::Response<api::PinAccessResponse>>()> request
        = [pins, body, options = bearer(m_deviceSecret)] {
              return pins.finishPinAttempt(body, options);
          };
    const auto response = co_await runPinCall(request, protocolTexts());
    const auto &answer = recordOf(response);
    denyAttempt(answer.errors);
    if (!answer.ok || !answer.access)
        throw invalidResponse();
    // The clock is read after the answer arrives, so the 300-second cap counts from receipt, not
    // from sending.
    co_return accept(*answer.access, now());
}

QCoro::Task<PinProtocolAccess> PinProtocolApi::renew(core::SecretBytes grant) const
{
    if (grant.size() != 32 || pinProofWiped(grant))
        throw invalidResponse();
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::RenewPinSessionRequest body {encode(grant)};
    const std::function<QCoro::Task<api::Response<api::PinAccessResponse>>()> request
        = [pins, body, options = bearer(m_deviceSecret)] {
              return pins.renewPinSession(body, options);
          };
    const auto response = co_await runPinCall(request, protocolTexts());
    const auto &answer = recordOf(response);
    denyAttempt(answer.errors);
    if (!answer.ok || !answer.access)
        throw invalidResponse();
    auto access = accept(*answer.access, now());
    // Renewal extends the same grant and never swaps it. Comparing the encoded texts is enough, as
    // `body.grant` is exactly what was sent.
    if (answer.access->grant != body.grant)
        throw invalidResponse(); // `access` wipes the other grant
    co_return access;
}

QCoro::Task<void> PinProtocolApi::close(core::SecretBytes grant) const
{
    // Unlike renew, a wiped or wrongly sized grant is no error here: there is no session to name,
    // so the call ends without a request. This lets a caller close again after disposing of its
    // access.
    if (grant.size() != 32 || pinProofWiped(grant))
        co_return;
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::ClosePinSessionRequest body {encode(grant)};
    const std::function<QCoro::Task<api::Response<api::ClosePinSessionResponse>>()> request
        = [pins, body, options = bearer(m_deviceSecret)] {
              return pins.closePinSession(body, options);
          };
    const auto response = co_await runPinCall(request, protocolTexts());
    if (!recordOf(response).ok)
        throw invalidResponse();
}

api::EmergencyMaterial PinProtocolApi::emptyMaterial()
{
    return api::EmergencyMaterial {"", "", {}};
}

} // namespace pin
