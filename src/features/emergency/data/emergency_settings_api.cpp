/*
 * Fetches and replaces the account's alert settings over HTTP, and believes an answer only after
 * checking it twice. get() and update() both go through settingsCall(), which builds the
 * credentials, has judgeAnswer() examine the raw JSON and turns transport errors into settings
 * failures. The typed record that comes back is then rebuilt by fromWire(), the same conversion
 * the raw check uses. The session is checked before the request, while the answer is judged and
 * after the call, so a session that ends midway yields no result.
 */
#include "features/emergency/data/emergency_settings_api.h"

#include "api/operations/emergency_api.h"
#include "features/emergency/data/emergency_client_call.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_settings_failure.h"
#include "features/pin/application/pin_session.h"

#include <limits>

namespace emergency {

// Held through a shared pointer that each call copies, so a request still running keeps its
// client, session and API object after the owner is destroyed.
struct EmergencySettingsApi::Parts
{
    std::shared_ptr<core::HttpClient> client;
    std::string deviceSecret;
    std::shared_ptr<pin::PinSession> session;
    api::EmergencyApi api;
};

namespace {

using Parts = EmergencySettingsApi::Parts;
using Failure = EmergencySettingsFailure;

const QString kMarker = QStringLiteral("vesk.emergency.settings.response");
constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

// The failure for anything that can't be confirmed, in an answer or in the caller's input; it
// carries no flags, so callers can tell it from a missing authority or a conflict.
Failure unconfirmed()
{
    return Failure("Не подтверждён ответ настроек тревоги.");
}

// A closed session asks for new authority, while a session whose context doesn't fit counts as an
// unconfirmed answer.
void checkSession(const Parts &parts)
{
    switch (detail::sessionFault(parts.session)) {
    case detail::SessionFault::None:
        return;
    case detail::SessionFault::Closed:
        throw Failure("Сеанс защиты закрыт.", Failure::kAuthorityRequired);
    case detail::SessionFault::Context:
        throw unconfirmed();
    }
}

// Runs before anything is sent: a session fault or missing authorisation throws here, and no
// request is made.
api::CallOptions headers(const Parts &parts)
{
    checkSession(parts);
    auto auth = detail::authorisation(parts.session, parts.deviceSecret);
    if (!auth)
        throw Failure("Введите PIN.", Failure::kAuthorityRequired);
    api::CallOptions options;
    options.headers = std::move(*auth);
    return options;
}

// The application's envelope of a wire record, or unconfirmed(): the record constructors judge
// every identifier and counter, the bounds every text.
EmergencySettingsEnvelope fromWire(const Parts &parts, const api::EmergencySettingsEnvelope &wire)
{
    // Checked before reserving, so the size of the answer can't drive the allocation.
    if (wire.recipients.size() > kMaxSettingsRecipients)
        throw unconfirmed();
    try {
        std::vector<EmergencyTarget> targets;
        targets.reserve(wire.recipients.size());
        for (const auto &r : wire.recipients)
            targets.emplace_back(r.recipientId, r.consentId, r.keyVersion);
        EmergencySettingsEnvelope envelope {
            EmergencySettingsContext(parts.session->accountId(), std::move(targets), wire.revision,
                wire.signerDeviceId, wire.signerSerial),
            wire.ciphertext, wire.manifest, wire.signature};
        // Lies inside the try block but isn't caught by it unless it is a format error, and either
        // way the caller sees the same unconfirmed failure.
        if (!envelope.withinBounds())
            throw unconfirmed();
        return envelope;
    } catch (const EmergencyFormatError &) {
        throw unconfirmed();
    }
}

// The account id is left out of the wire form; fromWire() takes it from the session instead, so an
// answer can't name another account.
api::EmergencySettingsEnvelope toWire(const EmergencySettingsEnvelope &envelope)
{
    api::EmergencySettingsEnvelope wire;
    wire.revision = envelope.context.revision();
    wire.ciphertext = envelope.ciphertext;
    wire.manifest = envelope.manifest;
    wire.signature = envelope.signature;
    wire.signerDeviceId = envelope.context.signerDeviceId();
    wire.signerSerial = envelope.context.signerSerial();
    for (const auto &target : envelope.context.recipients())
        wire.recipients.push_back({target.recipientId(), target.consentId(), target.keyVersion()});
    return wire;
}

std::int64_t integer(const nlohmann::ordered_json &object, const char *name)
{
    const auto it = object.find(name);
    // Floating-point numbers are refused, even 3.0. The unsigned test catches values such as
    // 9223372036854775808, which would turn negative when read as a signed 64-bit integer.
    if (it == object.end() || !it->is_number_integer()
        || (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(kMaxRevision)))
        throw unconfirmed();
    return it->get<std::int64_t>();
}

std::string text(const nlohmann::ordered_json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        throw unconfirmed();
    return it->get<std::string>();
}

// The raw settings member, read with exact types before any record is built from it.
api::EmergencySettingsEnvelope rawEnvelope(const nlohmann::ordered_json &settings)
{
    if (!settings.is_object())
        throw unconfirmed();
    api::EmergencySettingsEnvelope wire;
    wire.revision = integer(settings, "revision");
    wire.signerSerial = integer(settings, "signerSerial");
    wire.signerDeviceId = text(settings, "signerDeviceId");
    wire.ciphertext = text(settings, "ciphertext");
    wire.manifest = text(settings, "manifest");
    wire.signature = text(settings, "signature");
    const auto recipients = settings.find("recipients");
    if (recipients == settings.end() || !recipients->is_array()
        || recipients->size() > kMaxSettingsRecipients)
        throw unconfirmed();
    for (const auto &r : *recipients) {
        if (!r.is_object())
            throw unconfirmed();
        wire.recipients.push_back(
            {text(r, "recipientId"), text(r, "consentId"), integer(r, "keyVersion")});
    }
    return wire;
}

// Returns only for a well-formed success and throws otherwise. A refusal by the server becomes a
// failure with its flags; an answer that contradicts itself becomes unconfirmed().
void judgeAnswer(
    const Parts &parts, const std::optional<nlohmann::ordered_json> &body, bool allowAbsent)
{
    const auto flags = detail::readAnswerFlags(body);
    if (!flags)
        throw unconfirmed();
    const auto notConfigured = body->find("notConfigured");
    if (notConfigured == body->end() || !notConfigured->is_boolean())
        throw unconfirmed();
    const auto settings = body->find("settings");
    // A missing member and an explicit null mean the same.
    const bool absent = settings == body->end() || settings->is_null();
    if (!flags->ok) {
        static const std::set<std::string> known {"invalidInput", "authorityRequired",
            "revisionConflict", "contactUnavailable", "keyUnavailable"};
        // A refusal must name at least one reason and carry neither settings nor the
        // not-configured mark.
        if (!absent || notConfigured->get<bool>() || flags->set.empty())
            throw unconfirmed();
        std::uint32_t set = 0;
        // One unknown flag spoils the whole answer. "invalidInput" is known but sets no bit, so a
        // refusal with that flag alone is thrown with an empty set.
        for (const auto &flag : flags->set) {
            if (!known.contains(flag))
                throw unconfirmed();
        }
        if (flags->has("authorityRequired"))
            set |= Failure::kAuthorityRequired;
        if (flags->has("revisionConflict"))
            set |= Failure::kRevisionConflict;
        if (flags->has("contactUnavailable"))
            set |= Failure::kContactUnavailable;
        if (flags->has("keyUnavailable"))
            set |= Failure::kKeyUnavailable;
        throw Failure("Не удалось обработать настройки тревоги.", set);
    }
    if (!flags->set.empty())
        throw unconfirmed();
    // Only get() allows this state; after an update, an answer without settings can't be right.
    if (notConfigured->get<bool>()) {
        if (!allowAbsent || !absent)
            throw unconfirmed();
        return;
    }
    if (absent)
        throw unconfirmed();
    // The result is dropped: the conversion runs for its checks, which throw when the raw settings
    // break a format rule or a bound.
    fromWire(parts, rawEnvelope(*settings));
}

template <class R> using Operation = std::function<QCoro::Task<api::Response<R>>(api::CallOptions)>;

// The common path of both calls. Failures leave it as the settings failure, with flags that tell
// the caller whether to retry, unlock again or reload.
QCoro::Task<api::Response<api::EmergencySettingsResponse>> settingsCall(
    std::shared_ptr<const Parts> parts, bool allowAbsent,
    Operation<api::EmergencySettingsResponse> operation)
{
    auto options = headers(*parts);
    // Every argument of the awaited call is a named value: GCC 12 destroys temporaries made
    // inside a co_await expression twice.
    std::function<void(const core::HttpResponse &)> judge
        = [parts, allowAbsent](const core::HttpResponse &response) {
              // The session may have closed while the request was under way, so it is checked
              // before the answer is looked at.
              checkSession(*parts);
              judgeAnswer(*parts, response.json, allowAbsent);
          };
    std::optional<core::HttpFailure> failure;
    api::Response<api::EmergencySettingsResponse> response;
    try {
        auto client = parts->client;
        QString marker = kMarker;
        response = co_await detail::callJudged<api::EmergencySettingsResponse>(std::move(client),
            std::move(marker), std::move(judge), std::move(operation), std::move(options));
    } catch (const core::HttpFailure &e) {
        // Only stored here, so that the session check below comes first: if the session closed
        // meanwhile, the caller learns that instead of the HTTP error.
        failure = e;
    } catch (const EmergencySettingsFailure &) {
        // Thrown by the judge with its flags already set; passed on unchanged.
        throw;
    } catch (const core::FormatError &) {
        throw unconfirmed();
    }
    checkSession(*parts);
    if (failure) {
        std::uint32_t set = 0;
        const bool network = detail::isConnectionKind(failure->kind());
        if (network)
            set |= Failure::kNetwork;
        if (detail::isAuthorityStatus(*failure))
            set |= Failure::kAuthorityRequired;
        // The status alone is enough for a conflict: a 409 sets the flag even when the answer had
        // no readable body. Flags add up, so one failure can carry several.
        if (failure->response() && failure->response()->status == 409)
            set |= Failure::kRevisionConflict;
        throw Failure(
            network ? "Нет связи с сервером." : "Не удалось обработать настройки тревоги.", set);
    }
    co_return response;
}

} // namespace

// The client is copied into both the parts and the API object, so it is not moved like the other
// arguments.
EmergencySettingsApi::EmergencySettingsApi(std::shared_ptr<core::HttpClient> client,
    std::string deviceSecret, std::shared_ptr<pin::PinSession> session)
    : m_parts(std::make_shared<Parts>(Parts {client, std::move(deviceSecret), std::move(session),
        api::EmergencyApi(client, api::standardSerializers())}))
{ }

EmergencySettingsApi::~EmergencySettingsApi() = default;

QCoro::Task<std::optional<EmergencySettingsEnvelope>> EmergencySettingsApi::get()
{
    // A local copy, because the object may be gone by the time the awaited call resumes.
    const auto parts = m_parts;
    Operation<api::EmergencySettingsResponse> operation = [parts](api::CallOptions options) {
        return parts->api.getEmergencySettings(std::move(options));
    };
    const auto response = co_await settingsCall(parts, true, std::move(operation));
    const auto &record = response.record;
    if (!record || !record->ok)
        throw unconfirmed();
    // No settings yet is a normal result here, not a failure.
    if (record->notConfigured.value_or(false))
        co_return std::nullopt;
    if (!record->settings)
        throw unconfirmed();
    co_return fromWire(*parts, *record->settings);
}

QCoro::Task<EmergencySettingsEnvelope> EmergencySettingsApi::update(
    EmergencySettingsEnvelope envelope, std::int64_t expectedRevision)
{
    const auto parts = m_parts;
    checkSession(*parts);
    // Refuses before sending unless the envelope is for this account, signed by this device and
    // exactly one revision ahead: expected 4 goes with revision 5, and the first settings have
    // expected 0 and revision 1. The test against the maximum stands before the addition, so the +
    // 1 can't overflow.
    if (envelope.context.accountId() != parts->session->accountId() || !envelope.withinBounds()
        || envelope.context.signerDeviceId() != parts->session->identity()->deviceId
        || expectedRevision < 0 || expectedRevision == kMaxRevision
        || envelope.context.revision() != expectedRevision + 1)
        throw unconfirmed();
    // Member by member: brace-initialised aggregates in coroutines are miscompiled by GCC 12.
    api::UpdateEmergencySettingsRequest body;
    body.expectedRevision = expectedRevision;
    body.settings = toWire(envelope);
    Operation<api::EmergencySettingsResponse> operation = [parts, body](api::CallOptions options) {
        return parts->api.updateEmergencySettings(body, std::move(options));
    };
    const auto response = co_await settingsCall(parts, false, std::move(operation));
    const auto &record = response.record;
    if (!record || !record->ok || !record->settings)
        throw unconfirmed();
    auto stored = fromWire(*parts, *record->settings);
    // A success is believed only if the server returns the same envelope that was sent; any
    // difference counts as unconfirmed.
    if (!stored.same(envelope))
        throw unconfirmed();
    co_return stored;
}

} // namespace emergency
