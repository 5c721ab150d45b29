/*
 * Fetches and publishes emergency identity declarations and device certificates. Each public
 * coroutine checks its arguments, wraps one endpoint in an Operation and passes it to keysCall,
 * which adds the credentials, judges the raw JSON and tests the session before the call, when the
 * answer arrives and after it. The resulting record is converted by EmergencyKeyWire and, where it
 * carries a declaration or certificate, checked again. The two reading calls take a bare
 * keyUnavailable refusal as an empty result; for the publishing calls it is a failure.
 */
#include "features/emergency/data/emergency_keys_api.h"

#include "api/operations/emergency_api.h"
#include "features/emergency/data/emergency_client_call.h"
#include "features/emergency/data/emergency_key_wire.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/trust/emergency_declaration_frame.h"
#include "features/pin/application/pin_session.h"

namespace emergency {

// Shared by the object and its running coroutines; the judge and operation lambdas hold a
// reference as well, so it lasts until the last of them is gone.
struct EmergencyKeysApi::Parts
{
    std::shared_ptr<core::HttpClient> client;
    std::string deviceSecret;
    std::shared_ptr<pin::PinSession> session;
    api::EmergencyApi api;
};

namespace {

using Parts = EmergencyKeysApi::Parts;
using Judge = std::function<void(const nlohmann::ordered_json &)>;

const QString kMarker = QStringLiteral("vesk.emergency.keys.response");

EmergencyKeysFailure malformed()
{
    return EmergencyKeysFailure("Повреждён ответ аварийных ключей.");
}

void checkSession(const Parts &parts)
{
    // A new SessionFault value needs its own case here, because a value without one leaves the
    // switch and returns normally.
    switch (detail::sessionFault(parts.session)) {
    case detail::SessionFault::None:
        return;
    case detail::SessionFault::Closed:
        throw EmergencyKeysFailure("Сеанс защиты закрыт.", true);
    case detail::SessionFault::Context:
        throw EmergencyKeysFailure("Повреждён контекст защиты.", true);
    }
}

api::CallOptions headers(const Parts &parts)
{
    // Has to precede the authorisation, so that a closed session is reported as such and not as a
    // missing PIN.
    checkSession(parts);
    auto auth = detail::authorisation(parts.session, parts.deviceSecret);
    if (!auth)
        throw EmergencyKeysFailure("Введите PIN.", true);
    api::CallOptions options;
    options.headers = std::move(*auth);
    return options;
}

bool emergencyId(const std::string &text)
{
    // Callers get a plain false and throw this client's own failure instead of the validator's.
    try {
        validateEmergencyId(text);
        return true;
    } catch (const core::Failure &) {
        return false;
    }
}

// The raw answer: "ok" and the flags, and the one refusal a reading call may take as "none".
void judgeAnswer(const std::optional<nlohmann::ordered_json> &body, bool allowUnavailable)
{
    const auto flags = detail::readAnswerFlags(body);
    if (!flags)
        throw malformed();
    if (!flags->ok) {
        // A missing identity and a JSON null count the same. The body can be dereferenced because
        // flags were read from it just above.
        const auto identity = body->find("identity");
        const bool noIdentity = identity == body->end() || identity->is_null();
        // With allowUnavailable set, a refusal whose sole flag is keyUnavailable and which has no
        // identity passes quietly. A second flag, or an identity next to the refusal, contradicts
        // "nothing published" and throws.
        if (allowUnavailable && flags->only("keyUnavailable") && noIdentity)
            return;
        throw EmergencyKeysFailure("Аварийные ключи недоступны.", flags->has("authorityRequired"));
    }
    // An answer that says ok and still raises a flag contradicts itself.
    if (!flags->set.empty())
        throw malformed();
}

// The frame's structural rules, without the signature.
void checkDeclaration(const EmergencyIdentityDeclaration &declaration, const std::string &account)
{
    try {
        // Encoding and decoding again puts the declaration through the decoder's rules, including
        // the match with the expected account. The decoded result is dropped; only whether it
        // throws matters.
        EmergencyDeclarationFrame::decode(EmergencyDeclarationFrame::encode(declaration), account);
    } catch (const core::Failure &) {
        throw malformed();
    }
}

void checkCertificate(const EmergencyDeviceKeyCertificate &c, const std::string &deviceId,
    std::optional<std::int64_t> serial)
{
    // The serial is compared only when the caller expects one: resolve passes the number it asked
    // for, publishDevice passes none and any serial from 1 up will do. The device must match in
    // both cases. The public key is held to 32 bytes and the root signature to 64.
    if (c.rootVersion != 1 || c.serial < 1 || (serial && c.serial != *serial)
        || c.deviceId != deviceId || !detail::canonicalBase64(c.publicKey, 32, 32)
        || !detail::canonicalBase64(c.certificate, 2048)
        || !detail::canonicalBase64(c.rootSignature, 64, 64))
        throw malformed();
}

// The raw certificate of a resolve answer, before any record is built from it.
void judgeCertificate(
    const nlohmann::ordered_json &body, const std::string &deviceId, std::int64_t serial)
{
    const auto certificate = body.find("certificate");
    const bool absent = certificate == body.end() || certificate->is_null();
    // judgeAnswer has run before this and let the refusal through, so a refusal without a
    // certificate is the "never published" case. A refusal that carries one is contradictory.
    if (body.value("ok", false) != true) {
        if (!absent)
            throw malformed();
        return;
    }
    if (absent || !certificate->is_object())
        throw malformed();
    const auto &c = *certificate;
    // Tests presence and type before reading, so that a wrong field ends as a malformed answer and
    // not as an exception of the JSON library.
    const auto text = [&](const char *key) {
        const auto it = c.find(key);
        if (it == c.end() || !it->is_string())
            throw malformed();
        return it->get<std::string>();
    };
    const auto integer = [&](const char *key) {
        const auto it = c.find(key);
        // Accepts signed and unsigned integers but not a number written as 1.0.
        if (it == c.end() || !it->is_number_integer())
            throw malformed();
        return it->get<std::int64_t>();
    };
    EmergencyDeviceKeyCertificate read;
    read.deviceId = text("deviceId");
    read.serial = integer("serial");
    read.rootVersion = integer("rootVersion");
    read.publicKey = text("publicKey");
    read.certificate = text("certificate");
    read.rootSignature = text("rootSignature");
    // The same rules are applied again in resolve to the converted record, so both views of the
    // answer have to agree with the requested device and serial.
    checkCertificate(read, deviceId, serial);
}

// One call of the keys client: headers, the judged answer, the session again, and every
// HTTP-client error turned into the client's failure.
template <class R> using Operation = std::function<QCoro::Task<api::Response<R>>(api::CallOptions)>;

template <class R>
QCoro::Task<api::Response<R>> keysCall(std::shared_ptr<const Parts> parts, bool allowUnavailable,
    Operation<R> operation, Judge validatePayload = {})
{
    auto options = headers(*parts);
    // Every argument of the awaited call is a named value: GCC 12 destroys temporaries made
    // inside a co_await expression twice.
    std::function<void(const core::HttpResponse &)> judge
        = [parts, allowUnavailable, validatePayload](const core::HttpResponse &response) {
              // The session may have closed while the request was under way; in that case the
              // answer is not even looked at.
              checkSession(*parts);
              judgeAnswer(response.json, allowUnavailable);
              // The order matters: the payload check dereferences the JSON body, which judgeAnswer
              // has already found readable. An empty Judge, the default, skips this step.
              if (validatePayload)
                  validatePayload(*response.json);
          };
    std::optional<core::HttpFailure> failure;
    api::Response<R> response;
    try {
        auto client = parts->client;
        QString marker = kMarker;
        response = co_await detail::callJudged<R>(std::move(client), std::move(marker),
            std::move(judge), std::move(operation), std::move(options));
    } catch (const core::HttpFailure &e) {
        // Remembered, not thrown, so that the session check below takes precedence over a
        // transport error.
        failure = e;
    }
    checkSession(*parts);
    if (failure) {
        throw EmergencyKeysFailure(detail::isConnectionKind(failure->kind())
                ? "Нет связи с сервером."
                : "Не удалось обработать аварийные ключи.",
            detail::isAuthorityStatus(*failure));
    }
    // The record may still be empty at this point, so each caller tests response.record before
    // using it.
    co_return response;
}

} // namespace

EmergencyKeysApi::EmergencyKeysApi(std::shared_ptr<core::HttpClient> client,
    std::string deviceSecret, std::shared_ptr<pin::PinSession> session)
    : m_parts(std::make_shared<Parts>(Parts {client, std::move(deviceSecret), std::move(session),
        api::EmergencyApi(client, api::standardSerializers())}))
{ }

EmergencyKeysApi::~EmergencyKeysApi() = default;

QCoro::Task<std::optional<EmergencyIdentityDeclaration>> EmergencyKeysApi::identity(
    std::string accountId)
{
    const auto parts = m_parts;
    if (!emergencyId(accountId))
        throw malformed();
    Operation<api::EmergencyIdentityResponse> operation
        = [parts, accountId](api::CallOptions options) {
              return parts->api.getEmergencyIdentity(accountId, std::move(options));
          };
    const auto response = co_await keysCall(parts, true, std::move(operation));
    if (!response.record)
        throw malformed();
    // With ok false, the refusal got past the judge only because this call allows keyUnavailable.
    if (!response.record->ok)
        co_return std::nullopt;
    if (!response.record->identity)
        throw malformed();
    auto declaration = EmergencyKeyWire::identity(*response.record->identity);
    // Ties the declaration to the account that was asked for, so an answer about another account
    // is rejected.
    checkDeclaration(declaration, accountId);
    co_return declaration;
}

QCoro::Task<EmergencyIdentityDeclaration> EmergencyKeysApi::publishIdentity(
    EmergencyIdentityDeclaration declaration, std::int64_t expectedRecipientKeyVersion,
    std::int64_t expectedRootVersion)
{
    const auto parts = m_parts;
    // keysCall checks the session too, but its pointer is dereferenced on the next line, before
    // that call.
    checkSession(*parts);
    const std::string account = parts->session->accountId();
    checkDeclaration(declaration, account);
    if (expectedRecipientKeyVersion < 0 || expectedRootVersion < 0)
        throw malformed();
    // Member by member: brace-initialised aggregates in coroutines are miscompiled by GCC 12.
    api::PublishEmergencyIdentityRequest body;
    body.expectedRootVersion = expectedRootVersion;
    body.expectedRecipientKeyVersion = expectedRecipientKeyVersion;
    body.identity = EmergencyKeyWire::envelope(declaration);
    Operation<api::EmergencyIdentityResponse> operation = [parts, body](api::CallOptions options) {
        return parts->api.publishEmergencyIdentity(body, std::move(options));
    };
    const auto response = co_await keysCall(parts, false, std::move(operation));
    if (!response.record || !response.record->ok || !response.record->identity)
        throw malformed();
    auto stored = EmergencyKeyWire::identity(*response.record->identity);
    // Checked against the account before the comparison below, which then only has to settle
    // whether the content is the same.
    checkDeclaration(stored, account);
    // The server must keep exactly what was sent; an echo that differs is no confirmation.
    if (EmergencyDeclarationFrame::encode(stored).dump()
        != EmergencyDeclarationFrame::encode(declaration).dump())
        throw malformed();
    co_return stored;
}

QCoro::Task<> EmergencyKeysApi::publishDevice(EmergencyDeviceKeyCertificate certificate)
{
    const auto parts = m_parts;
    // The identity supplies the device id for the next check, so both pointers are tested here,
    // ahead of the session check in keysCall.
    if (!parts->session || !parts->session->identity())
        throw malformed();
    // A session can publish a certificate only for its own device.
    checkCertificate(certificate, parts->session->identity()->deviceId, std::nullopt);
    api::PublishEmergencyDeviceKeyRequest body;
    body.certificate = EmergencyKeyWire::wire(certificate);
    Operation<api::EmergencyKeysResponse> operation = [parts, body](api::CallOptions options) {
        return parts->api.publishEmergencyDeviceKey(body, std::move(options));
    };
    const auto response = co_await keysCall(parts, false, std::move(operation));
    if (!response.record || !response.record->ok)
        throw malformed();
}

QCoro::Task<std::optional<EmergencyDeviceKeyCertificate>> EmergencyKeysApi::resolve(
    std::string deviceId, std::int64_t serial)
{
    const auto parts = m_parts;
    if (!emergencyId(deviceId) || serial < 1)
        throw malformed();
    Operation<api::EmergencyDeviceKeyResponse> operation = [parts, deviceId, serial](
                                                               api::CallOptions options) {
        return parts->api.getOwnEmergencyDeviceCertificate(deviceId, serial, std::move(options));
    };
    // Captures copies, since the judge runs when the answer arrives, and compares the raw
    // certificate with exactly what was requested.
    Judge payload = [deviceId, serial](const nlohmann::ordered_json &body) {
        judgeCertificate(body, deviceId, serial);
    };
    const auto response = co_await keysCall(parts, true, std::move(operation), std::move(payload));
    if (!response.record)
        throw malformed();
    // The serial was never published: a normal outcome for the caller, unlike a certificate
    // missing from an ok answer just below.
    if (!response.record->ok)
        co_return std::nullopt;
    if (!response.record->certificate)
        throw malformed();
    auto certificate = EmergencyKeyWire::certificate(*response.record->certificate);
    checkCertificate(certificate, deviceId, serial);
    co_return certificate;
}

} // namespace emergency
