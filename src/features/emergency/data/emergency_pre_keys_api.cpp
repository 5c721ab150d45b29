/*
 * Uploads public pre-keys, reads how many a recipient has available and fetches the answer that
 * prepares an attempt. Requests are put together by hand and all go through request, which adds
 * the credentials, sends, and checks the answer's envelope before a caller reads its own fields.
 * Publishing and readiness are gated by the PIN session, checked before and after the exchange;
 * preparation needs the device secret alone. Session, refusal and transport failures are
 * PinProtocolFailure with a code, bad content is EmergencyFormatError.
 */
#include "features/emergency/data/emergency_pre_keys_api.h"

#include "api/operations/emergency_api.h"
#include "core/encoding/base64.h"
#include "core/network/http_client.h"
#include "core/session/pin_protocol_failure.h"
#include "features/emergency/data/emergency_client_call.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/domain/emergency_settings_records.h"
#include "features/pin/application/pin_session.h"

namespace emergency {

// Stops the build if the preparation limit no longer holds a full settings answer plus one
// reserved key of maximum size for every recipient. Raising the recipient limit may therefore mean
// raising this one. The cast makes the product 64-bit.
static_assert(
    EmergencyPreKeysApi::kMaxPrepareAnswerBytes >= api::EmergencyApi::kMaxSettingsAnswerBytes
        + std::int64_t(kMaxSettingsRecipients) * EmergencyPreKeysApi::kMaxReservedKeyBytes);

// The account is fixed at construction and kept beside the session, so that checkSession can
// notice a session that belongs to another account.
struct EmergencyPreKeysApi::Parts
{
    std::shared_ptr<core::HttpClient> client;
    std::string deviceSecret;
    std::string accountId;
    std::shared_ptr<pin::PinSession> session;
};

namespace {

using Json = nlohmann::json;
using core::session::PinProtocolFailure;

// The code is the same for every content fault; the detail text tells which check failed.
EmergencyFormatError malformed(std::string detail)
{
    return EmergencyFormatError(kUnconfirmedPreKeys, std::move(detail));
}

void checkSession(const EmergencyPreKeysApi::Parts &parts)
{
    const auto &session = parts.session;
    // Both the session and its identity must name the account this object was built for. A
    // protected session also needs a live lease; an unprotected one does without.
    if (!session || !session->valid() || session->accountId() != parts.accountId
        || !session->identity() || session->identity()->accountId != parts.accountId
        || (!session->unprotected() && !session->lease()))
        throw PinProtocolFailure("sessionExpired", "Введите PIN.");
}

std::int64_t integer(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        throw malformed(std::string("answer without integer ") + key);
    return it->get<std::int64_t>();
}

// The shared request routine: credentials, the session before and after, the envelope of the
// answer and the transport failures as codes. `large` raises the answer limits for a preparation.
QCoro::Task<Json> request(std::shared_ptr<const EmergencyPreKeysApi::Parts> parts,
    QByteArray method, QString path, std::optional<Json> body, bool gated, bool large = false)
{
    validateEmergencyId(parts->accountId);
    core::HttpHeaders headers;
    // A gated call takes its headers from the PIN session. The other kind sends just the device
    // secret and never looks at the session, so it works while the session is closed.
    if (gated) {
        checkSession(*parts);
        auto auth = detail::authorisation(parts->session, parts->deviceSecret);
        if (!auth)
            throw PinProtocolFailure("sessionExpired", "Введите PIN.");
        headers = std::move(*auth);
    } else {
        headers.set("Authorization", "Bearer " + QByteArray::fromStdString(parts->deviceSecret));
    }
    core::HttpRequest outgoing;
    outgoing.method = std::move(method);
    outgoing.path = std::move(path);
    outgoing.headers = std::move(headers);
    if (body) {
        outgoing.body = QByteArray::fromStdString(body->dump());
        outgoing.contentType = "application/json";
    }
    // Size and time limits go up together, as a larger answer also takes longer to arrive. Other
    // calls keep the defaults of HttpRequest.
    if (large) {
        outgoing.maxAnswerBytes = EmergencyPreKeysApi::kMaxPrepareAnswerBytes;
        outgoing.answerTimeout = api::EmergencyApi::kLargeAnswerTimeout;
    }
    std::optional<core::HttpFailure> failure;
    core::HttpResponse answer;
    try {
        auto client = parts->client;
        answer = co_await client->send(std::move(outgoing));
    } catch (const core::HttpFailure &e) {
        failure = e;
    }
    // Comes before the failure is translated, so a session that closed meanwhile is reported as
    // expired even when the network failed too.
    if (gated)
        checkSession(*parts);
    if (failure) {
        // Only connection trouble becomes "offline"; any other transport failure gets the same
        // code as a refusal by the server.
        if (detail::isConnectionKind(failure->kind()))
            throw PinProtocolFailure("offline", "Нет связи с сервером.");
        throw PinProtocolFailure("attemptUnavailable", "Не удалось подготовить тревогу.");
    }
    if (!answer.json || !answer.json->is_object())
        throw malformed("answer is not an object");
    const auto ok = answer.json->find("ok");
    // The type is tested first because get<bool> throws the JSON library's own exception on
    // anything but a boolean.
    if (ok == answer.json->end() || !ok->is_boolean())
        throw malformed("answer without ok");
    if (!ok->get<bool>())
        throw PinProtocolFailure("attemptUnavailable", "Не удалось подготовить тревогу.");
    // Reached only with ok true. A null "errors" is accepted, but any other value, even an empty
    // object, contradicts ok.
    if (const auto errors = answer.json->find("errors");
        errors != answer.json->end() && !errors->is_null())
        throw malformed("answer with errors");
    co_return std::move(*answer.json);
}

// readiness and prepareAnswer run validateEmergencyId before they pass an identifier here; a new
// caller must do the same, as the text goes into the path as it is.
QString encodedId(const std::string &id)
{
    // Checked identifiers only: lower-case hex and dashes need no escaping.
    return QString::fromStdString(id);
}

} // namespace

EmergencyPreKeysApi::EmergencyPreKeysApi(std::shared_ptr<core::HttpClient> client,
    std::string deviceSecret, std::string accountId, std::shared_ptr<pin::PinSession> session)
    : m_parts(std::make_shared<Parts>(Parts {
        std::move(client), std::move(deviceSecret), std::move(accountId), std::move(session)}))
{ }

EmergencyPreKeysApi::~EmergencyPreKeysApi() = default;

void EmergencyPreKeysApi::validateBundle(const Json &bundle)
{
    if (!bundle.is_object())
        throw malformed("bundle is not an object");
    const auto registration = bundle.find("registrationId");
    // The range is tested after the type, since reading a non-number would throw. Accepted values
    // are 1 to 16380, both included.
    if (registration == bundle.end() || !registration->is_number_integer()
        || registration->get<std::int64_t>() < 1 || registration->get<std::int64_t>() > 16380)
        throw malformed("bundle registration id");
    // Sizes count decoded bytes. Where exact is set the minimum adds nothing; kyberPreKey is the
    // one entry with only a lower bound.
    struct Rule
    {
        const char *key;
        std::size_t minimum;
        std::optional<std::size_t> exact;
    };
    static const Rule rules[] = {{"identityKey", 33, 33}, {"preKey", 33, 33},
        {"signedPreKey", 33, 33}, {"signedPreKeySignature", 64, 64}, {"kyberPreKey", 100, {}},
        {"kyberPreKeySignature", 64, 64}};
    for (const auto &rule : rules) {
        const auto it = bundle.find(rule.key);
        // Limits the text before it is decoded. 4096 Base64 characters give at most 3072 bytes, so
        // a kyberPreKey has between 100 and 3072.
        if (it == bundle.end() || !it->is_string()
            || it->get_ref<const std::string &>().size() > 4096)
            throw malformed(std::string("bundle ") + rule.key);
        const auto bytes = core::base64::decode(it->get_ref<const std::string &>());
        if (!bytes || bytes->size() < rule.minimum || (rule.exact && bytes->size() != *rule.exact))
            throw malformed(std::string("bundle ") + rule.key);
    }
}

namespace {

// Outside the coroutine: g++ 12 destroys the temporaries of a braced list inside one twice.
Json publishBody(std::int64_t keyVersion, std::int64_t storeVersion,
    const std::vector<EmergencyPublicPreKey> &keys)
{
    // An empty list is refused as well as one above kMaxPublish, so no request goes out without
    // keys.
    if (keyVersion < 1 || storeVersion < 1 || keys.empty()
        || keys.size() > EmergencyPreKeysApi::kMaxPublish)
        throw malformed("publish arguments");
    Json list = Json::array();
    // One bad key id or bundle throws for the whole batch, and nothing has been sent by then.
    for (const auto &key : keys) {
        if (key.keyId < 1 || key.keyId > 2'147'483'646)
            throw malformed("publish key id");
        EmergencyPreKeysApi::validateBundle(key.bundle);
        // Pairs that start with a string make the JSON library build an object here, such as keyId
        // 7 with its bundle, and not a nested array.
        list.push_back({{"keyId", key.keyId}, {"bundle", key.bundle}});
    }
    return Json {
        {"keyVersion", keyVersion}, {"storeVersion", storeVersion}, {"keys", std::move(list)}};
}

} // namespace

QCoro::Task<> EmergencyPreKeysApi::publish(
    std::int64_t keyVersion, std::int64_t storeVersion, std::vector<EmergencyPublicPreKey> keys)
{
    const auto parts = m_parts;
    std::optional<Json> body = publishBody(keyVersion, storeVersion, keys);
    auto step
        = request(parts, "PUT", QStringLiteral("/api/v2/emergency/prekeys"), std::move(body), true);
    // The answer is ignored; request has already thrown if it was a refusal.
    co_await std::move(step);
}

QCoro::Task<EmergencyPreKeyReadiness> EmergencyPreKeysApi::readiness(std::string accountId)
{
    const auto parts = m_parts;
    validateEmergencyId(accountId);
    const auto path
        = QStringLiteral("/api/v2/emergency/recipients/%1/readiness").arg(encodedId(accountId));
    auto step = request(parts, "GET", path, std::nullopt, true);
    const auto answer = co_await std::move(step);
    EmergencyPreKeyReadiness readiness;
    readiness.keyVersion = integer(answer, "keyVersion");
    readiness.availableKeys = integer(answer, "availableKeys");
    // Zero is valid for both numbers, and availableKeys may reach 256 inclusive.
    if (readiness.keyVersion < 0 || readiness.availableKeys < 0 || readiness.availableKeys > 256)
        throw malformed("readiness out of range");
    co_return readiness;
}

QCoro::Task<Json> EmergencyPreKeysApi::prepareAnswer(std::string attemptId)
{
    const auto parts = m_parts;
    validateEmergencyId(attemptId);
    const auto path
        = QStringLiteral("/api/v2/emergency/attempts/%1/prepare").arg(encodedId(attemptId));
    // The last two arguments mean not gated and large: no PIN session is needed, and the raised
    // limits apply.
    auto step = request(parts, "POST", path, std::nullopt, false, true);
    auto answer = co_await std::move(step);
    // Handed on as raw JSON with only its envelope checked, so reading the fields is left to the
    // caller.
    co_return answer;
}

} // namespace emergency
