/*
 * Talks to the server's device-PIN configuration operations and turns a reply into either a
 * checked value or a PinProtocolFailure. prepare yields a ticket for the next revision;
 * registerPin, stage and activate then carry it for the PIN targets, while remove carries it for
 * the unprotected one. Each request follows the same path: check the input, build the headers,
 * send through runPinCall, then look at the record, the refusal flags and the expected fields, in
 * that order. No progress is kept here between calls, so the caller holds the ticket and passes
 * the authority each time.
 */
#include "features/pin/data/pin_configuration_api.h"

#include "api/operations/device_pin_api.h"
#include "api/serializer_registry.h"
#include "core/encoding/base64.h"
#include "features/pin/data/pin_protocol_call.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_native_failure.h"

namespace pin {

namespace {

using core::session::PinProtocolFailure;

const char *const kInvalidResponse = "Повреждён ответ настройки защиты устройства.";

PinProtocolFailure invalidInput()
{
    return PinProtocolFailure("invalidInput", "Повреждены параметры настройки защиты устройства.");
}

PinProtocolFailure invalidResponse()
{
    return PinProtocolFailure("invalidResponse", kInvalidResponse);
}

// A transient failure becomes "offline" whether or not the server was reached; a missing response
// or status 0 only changes the text. With a transient 503 the user reads about a server error,
// without a response about a lost connection. A failure that is not transient becomes
// "unavailable".
PinCallTexts configurationTexts()
{
    return {kInvalidResponse, [](const core::HttpFailure &failure, bool transient) {
                if (transient && (!failure.response() || failure.response()->status == 0))
                    return PinProtocolFailure(
                        "offline", "Нет связи с сервером. Повторите эту настройку.");
                if (transient)
                    return PinProtocolFailure(
                        "offline", "Ошибка сервера. Повторите эту настройку.");
                return PinProtocolFailure(
                    "unavailable", "Сервер отклонил настройку защиты устройства.");
            }};
}

// Returns quietly when there are no errors or no flag is set, so callers must still test ok
// afterwards. emergencySetupRequired wins over the others because it has its own instruction for
// the user.
void deny(const std::optional<api::PinConfigurationErrors> &errors)
{
    if (!errors)
        return;
    if (errors->emergencySetupRequired.value_or(false))
        throw PinProtocolFailure("emergencySetupRequired",
            "Сначала настройте получателей тревоги. Список может быть пустым.");
    // The order decides which code is reported when several flags are set: revisionConflict
    // together with codesEqual gives "revisionConflict".
    const std::pair<const std::optional<bool> *, const char *> ordered[] = {
        {&errors->authorityRequired, "authorityRequired"},
        {&errors->revisionConflict, "revisionConflict"},
        {&errors->codesEqual, "codesEqual"},
        {&errors->migrationRequired, "migrationRequired"},
        {&errors->invalidInput, "invalidInput"},
        {&errors->registrationUnavailable, "registrationUnavailable"},
    };
    for (const auto &[flag, code] : ordered) {
        if (flag->value_or(false))
            throw PinProtocolFailure(code, "Не удалось настроить защиту устройства.");
    }
}

// Meant for server values only: a format error is reported as invalidResponse, whereas bad caller
// input is reported as invalidInput.
core::SecretBytes decodeStrict(const std::string &text, std::size_t size)
{
    try {
        return core::base64::decodeSecret(text, size, "PIN configuration value");
    } catch (const core::FormatError &) {
        throw invalidResponse();
    }
}

std::string encode(const core::SecretBytes &bytes)
{
    return core::base64::encode(bytes.view());
}

// The result points into the response, so each caller keeps the response in a local variable for
// as long as it uses the answer.
template <class R> const R &recordOf(const api::Response<R> &response)
{
    if (!response.record)
        throw invalidResponse();
    return *response.record;
}

bool knownTarget(const std::string &target)
{
    return target == "normal" || target == "normal-and-panic" || target == "unprotected";
}

} // namespace

// stage compares this string with the server's for equality, so the field order, the separators
// and the decimal revision must stay exactly as they are.
std::string PinConfigurationTicket::context() const
{
    return "vesk/pin/1|" + identity.credentialId + "|" + std::to_string(identity.revision) + "|"
        + uuidHex(registrationId) + "|activate";
}

// Copies the secrets one by one through their own copy(); an absent one stays absent, so the copy
// carries the same kind of authority as the source.
PinAuthority PinAuthority::copy() const
{
    PinAuthority out;
    if (grant)
        out.grant = grant->copy();
    if (legacyProof)
        out.legacyProof = legacyProof->copy();
    return out;
}

// An empty clock falls back to core::UtcTime::now, so m_clock can be called without a test when
// ticket expiry is checked.
PinConfigurationApi::PinConfigurationApi(std::shared_ptr<core::HttpClient> client,
    std::string deviceSecret, std::string accountId, std::string deviceId, WallClock clock)
    : m_client(std::move(client))
    , m_deviceSecret(std::move(deviceSecret))
    , m_accountId(std::move(accountId))
    , m_deviceId(std::move(deviceId))
    , m_clock(clock ? std::move(clock) : WallClock(&core::UtcTime::now))
{ }

namespace {

// "Authorization" always, plus at most one of "X-Pin-Grant" and "X-Pin-Proof". A wiped (all-zero)
// grant is a copy whose owner moved on: it is never sent.
api::CallOptions headersFor(const std::string &secret, const PinAuthority &authority)
{
    // Carrying neither authority is allowed, as recoverUnprotected does; carrying both is refused
    // before any request is sent.
    if (authority.grant && authority.legacyProof)
        throw invalidInput();
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(secret));
    if (authority.grant) {
        if (authority.grant->size() != 32 || pinProofWiped(*authority.grant))
            throw invalidInput();
        options.headers.set("X-Pin-Grant", QByteArray::fromStdString(encode(*authority.grant)));
    }
    if (authority.legacyProof) {
        if (authority.legacyProof->size() != 32)
            throw invalidInput();
        options.headers.set(
            "X-Pin-Proof", QByteArray::fromStdString(encode(*authority.legacyProof)));
    }
    return options;
}

} // namespace

// Ties the ticket to this object's account and device before its capability is sent. registerPin
// and stage demand an unexpired ticket, while activate and remove accept an expired one. The
// expiry test is strict: a ticket whose expiresAt equals the current time already counts as
// expired.
void PinConfigurationApi::checkTicket(const PinConfigurationTicket &ticket, bool allowExpired) const
{
    if (ticket.identity.accountId != m_accountId || ticket.identity.deviceId != m_deviceId
        || ticket.capability.size() != 32 || pinProofWiped(ticket.capability)
        || !knownTarget(ticket.target) || !isProtocolUuid(ticket.registrationId)
        || (!allowExpired && !(ticket.expiresAt > m_clock())))
        throw invalidInput();
}

QCoro::Task<PinConfigurationTicket> PinConfigurationApi::prepare(std::int64_t expectedRevision,
    std::string purpose, std::string target, PinAuthority authority) const
{
    const bool knownPurpose
        = purpose == "setup" || purpose == "change" || purpose == "migrate" || purpose == "remove";
    // The rule runs one way only: "remove" must target "unprotected", but another purpose may
    // target it too, so "migrate" with "unprotected" passes.
    if (expectedRevision < 0 || !knownTarget(target) || !knownPurpose
        || (purpose == "remove" && target != "unprotected"))
        throw invalidInput();
    const auto options = headersFor(m_deviceSecret, authority);
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::PreparePinConfigurationRequest body {expectedRevision, target, purpose};
    // runPinCall gets a function rather than a started task, so the request begins only when it
    // calls that function.
    const std::function<QCoro::Task<api::Response<api::PinConfigurationResponse>>()> request
        = [pins, body, options] { return pins.prepareDevicePinConfiguration(body, options); };
    const auto response = co_await runPinCall(request, configurationTexts());
    const auto &answer = recordOf(response);
    deny(answer.errors);
    // The ticket must be for exactly the next revision: with expectedRevision 3 only 4 is
    // accepted, and a first configuration goes from 0 to 1. A ticket that has already expired on
    // arrival is refused as well.
    if (!answer.ok || !answer.ticket || !isProtocolUuid(answer.ticket->registrationId)
        || answer.ticket->revision != expectedRevision + 1
        || !(answer.ticket->expiresAt > m_clock()))
        throw invalidResponse();
    const auto &t = *answer.ticket;
    PinConfigurationTicket ticket;
    // The account and device come from this object and not from the reply. What makeIdentity
    // rejects here is server data, so its failure is translated into invalidResponse.
    try {
        ticket.identity = makeIdentity(m_accountId, m_deviceId, t.revision, t.credentialId);
    } catch (const PinNativeFailure &) {
        throw invalidResponse();
    }
    ticket.registrationId = t.registrationId;
    ticket.expiresAt = t.expiresAt;
    ticket.target = target;
    ticket.capability = decodeStrict(t.capability, 32);
    // Refused here because checkTicket would turn down an all-zero capability at the next step
    // anyway, and would then blame the caller's input.
    if (pinProofWiped(ticket.capability))
        throw invalidResponse();
    // A missing removal key is no error at this point, even for the unprotected target, so a
    // caller that needs it must test for it. One that is present must decode as 32 bytes.
    if (t.removalKey)
        ticket.removalKey = decodeStrict(*t.removalKey, 32);
    co_return ticket;
}

QCoro::Task<PinConfigurationRegistration> PinConfigurationApi::registerPin(
    const PinConfigurationTicket &ticket, core::SecretBytes normalRequest, PinAuthority authority,
    std::optional<core::SecretBytes> panicRequest) const
{
    checkTicket(ticket, false);
    // The target alone decides whether a panic code takes part. The request must carry a panic
    // part exactly when this is true, and the reply is held to the same rule, so an unexpected
    // panic response fails just like a missing one.
    const bool panic = ticket.target == "normal-and-panic";
    if (ticket.target == "unprotected" || normalRequest.size() != 32
        || panicRequest.has_value() != panic || (panicRequest && panicRequest->size() != 32))
        throw invalidInput();
    const auto options = headersFor(m_deviceSecret, authority);
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::RegisterDevicePinRequest body {ticket.registrationId, encode(ticket.capability),
        encode(normalRequest), panicRequest ? std::optional(encode(*panicRequest)) : std::nullopt};
    const std::function<QCoro::Task<api::Response<api::RegisterDevicePinResponse>>()> request
        = [pins, body, options] { return pins.registerDevicePin(body, options); };
    const auto response = co_await runPinCall(request, configurationTexts());
    const auto &answer = recordOf(response);
    deny(answer.errors);
    if (!answer.ok || !answer.registration
        || answer.registration->panicResponse.has_value() != panic)
        throw invalidResponse();
    // Each 32-byte request is answered by 64 bytes, separately for the normal and the panic code.
    PinConfigurationRegistration registration {
        decodeStrict(answer.registration->normalResponse, 64), {}};
    if (panic)
        registration.panic = decodeStrict(*answer.registration->panicResponse, 64);
    co_return registration;
}

// Uploads the finished registrations and starts a login with the new normal code in the same
// request. The 320-byte reply belongs to that login, and activate later takes a 64-byte
// confirmation. There is no login request for the panic code.
QCoro::Task<core::SecretBytes> PinConfigurationApi::stage(const PinConfigurationTicket &ticket,
    core::SecretBytes normalUpload, core::SecretBytes normalLoginRequest, PinAuthority authority,
    std::optional<core::SecretBytes> panicUpload) const
{
    checkTicket(ticket, false);
    const bool panic = ticket.target == "normal-and-panic";
    if (ticket.target == "unprotected" || normalUpload.size() != 192
        || normalLoginRequest.size() != 96 || panicUpload.has_value() != panic
        || (panicUpload && panicUpload->size() != 192))
        throw invalidInput();
    const auto options = headersFor(m_deviceSecret, authority);
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::StageDevicePinRequest body {ticket.registrationId, encode(ticket.capability),
        encode(normalUpload), encode(normalLoginRequest),
        panicUpload ? std::optional(encode(*panicUpload)) : std::nullopt};
    const std::function<QCoro::Task<api::Response<api::StageDevicePinResponse>>()> request
        = [pins, body, options] { return pins.stageDevicePin(body, options); };
    const auto response = co_await runPinCall(request, configurationTexts());
    const auto &answer = recordOf(response);
    deny(answer.errors);
    // Ties the reply to this ticket: credential, revision and registration are compared through
    // the context string, and the expiry must be unchanged, so even a later expiry is refused.
    if (!answer.ok || !answer.staged || answer.staged->context != ticket.context()
        || answer.staged->expiresAt != ticket.expiresAt)
        throw invalidResponse();
    co_return decodeStrict(answer.staged->normalResponse, 320);
}

QCoro::Task<void> PinConfigurationApi::activate(const PinConfigurationTicket &ticket,
    core::SecretBytes confirmation, PinAuthority authority) const
{
    // An expired ticket is let through, so an activation whose answer was lost can be sent again
    // later; the server decides whether it still counts.
    checkTicket(ticket, true);
    if (ticket.target == "unprotected" || confirmation.size() != 64 || pinProofWiped(confirmation))
        throw invalidInput();
    const auto options = headersFor(m_deviceSecret, authority);
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::ActivateDevicePinRequest body {
        ticket.registrationId, encode(ticket.capability), encode(confirmation)};
    const std::function<QCoro::Task<api::Response<api::DevicePinConfigurationResponse>>()> request
        = [pins, body, options] { return pins.activateDevicePin(body, options); };
    const auto response = co_await runPinCall(request, configurationTexts());
    const auto &answer = recordOf(response);
    deny(answer.errors);
    // Success is reported only for the ticket's own revision; an ok with another revision, or with
    // none, is an invalid response.
    if (!answer.ok || answer.revision != ticket.identity.revision)
        throw invalidResponse();
}

QCoro::Task<void> PinConfigurationApi::remove(const PinConfigurationTicket &ticket,
    std::int64_t expectedRevision, PinAuthority authority) const
{
    checkTicket(ticket, true);
    // expectedRevision is the revision being replaced and the ticket holds the one after it:
    // removing at 4 needs a ticket for 5.
    if (ticket.target != "unprotected" || expectedRevision < 0
        || ticket.identity.revision != expectedRevision + 1)
        throw invalidInput();
    const auto options = headersFor(m_deviceSecret, authority);
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const api::RemoveDevicePinRequest body {
        expectedRevision, ticket.registrationId, encode(ticket.capability)};
    const std::function<QCoro::Task<api::Response<api::DevicePinConfigurationResponse>>()> request
        = [pins, body, options] { return pins.removeDevicePin(body, options); };
    const auto response = co_await runPinCall(request, configurationTexts());
    const auto &answer = recordOf(response);
    deny(answer.errors);
    if (!answer.ok || answer.revision != ticket.identity.revision)
        throw invalidResponse();
}

QCoro::Task<std::pair<PinEnvelopeIdentity, core::SecretBytes>>
PinConfigurationApi::recoverUnprotected(std::int64_t revision) const
{
    // Revision 0 cannot be recovered, since the lowest revision prepare can issue is 1.
    if (revision < 1)
        throw invalidInput();
    // The empty authority means that only the device secret goes out, without a grant or a legacy
    // proof.
    const auto options = headersFor(m_deviceSecret, PinAuthority {});
    const api::DevicePinApi pins(m_client, api::standardSerializers());
    const std::function<QCoro::Task<api::Response<api::UnprotectedPinRecoveryResponse>>()> request
        = [pins, revision, options] { return pins.recoverUnprotectedDevicePin(revision, options); };
    const auto response = co_await runPinCall(request, configurationTexts());
    const auto &answer = recordOf(response);
    deny(answer.errors);
    // The reply must name the requested revision, because the identity below is built from it and
    // would otherwise pair the key with the wrong configuration.
    if (!answer.ok || !answer.recovery || answer.recovery->revision != revision)
        throw invalidResponse();
    PinEnvelopeIdentity identity;
    try {
        identity = makeIdentity(m_accountId, m_deviceId, revision, answer.recovery->credentialId);
    } catch (const PinNativeFailure &) {
        throw invalidResponse();
    }
    // Unlike in prepare, the removal key is required here, and an all-zero one is refused.
    auto key = decodeStrict(answer.recovery->removalKey, 32);
    if (pinProofWiped(key))
        throw invalidResponse();
    co_return std::make_pair(std::move(identity), std::move(key));
}

} // namespace pin
