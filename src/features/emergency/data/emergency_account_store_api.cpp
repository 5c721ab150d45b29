/*
 * Reads and replaces the account's shared store copy over HTTP for one key generation. Both get
 * and put go through storeCall, which builds the credentials, sends the request with an answer
 * check attached and turns an HTTP failure into the feature's own failure. The raw JSON is judged
 * inside the client, then the typed record is checked again by get or put. The session is checked
 * before the request, when the answer arrives and after the call, since it can close while the
 * coroutine is suspended.
 */
#include "features/emergency/data/emergency_account_store_api.h"

#include "api/operations/emergency_api.h"
#include "core/encoding/base64.h"
#include "features/emergency/data/emergency_client_call.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/pin/application/pin_session.h"

#include <limits>

namespace emergency {

struct EmergencyAccountStoreApi::Parts
{
    // The same client that api sends through: the answer check is installed on it, so a different
    // client here would leave answers unjudged.
    std::shared_ptr<core::HttpClient> client;
    std::string deviceSecret;
    std::shared_ptr<pin::PinSession> session;
    std::int64_t generation = 0;
    api::EmergencyApi api;
};

namespace {

using Parts = EmergencyAccountStoreApi::Parts;
using Failure = EmergencyAccountStoreFailure;

// Key of the marker in the request's extra data; the number stored under it is what tells
// concurrent calls apart.
const QString kMarker = QStringLiteral("vesk.emergency.account-store.response");

Failure malformed()
{
    return Failure("Повреждён ответ общего аварийного store.");
}

Failure keyChanged()
{
    return Failure("Поколение истории изменилось.", Failure::kKeyChanged);
}

// The generation range is tested first, so an impossible generation is reported as malformed
// whatever the session's state. Both session faults carry kAuthorityRequired.
void checkSession(const Parts &parts)
{
    if (parts.generation < 1 || parts.generation > EmergencyAccountStoreApi::kMaxGeneration)
        throw malformed();
    switch (detail::sessionFault(parts.session)) {
    case detail::SessionFault::None:
        return;
    case detail::SessionFault::Closed:
        throw Failure("Сеанс защиты закрыт.", Failure::kAuthorityRequired);
    case detail::SessionFault::Context:
        throw Failure("Повреждён контекст защиты.", Failure::kAuthorityRequired);
    }
}

api::CallOptions headers(const Parts &parts)
{
    checkSession(parts);
    // checkSession has already ruled out a null session, which authorisation dereferences.
    auto auth = detail::authorisation(parts.session, parts.deviceSecret);
    if (!auth)
        throw Failure("Введите PIN.", Failure::kAuthorityRequired);
    api::CallOptions options;
    options.headers = std::move(*auth);
    return options;
}

EmergencyAccountStoreCopy copyOf(const api::EmergencyAccountStoreEnvelope &envelope)
{
    return {envelope.keyGeneration, envelope.version, envelope.ciphertext};
}

// Success needs a valid store and no set error flag; a refusal needs the store absent or null.
// Returning means the answer is acceptable, and everything else throws.
void judgeAnswer(const std::optional<nlohmann::ordered_json> &body, bool allowUnavailable)
{
    const auto flags = detail::readAnswerFlags(body);
    if (!flags)
        throw malformed();
    const auto store = body->find("store");
    const bool absent = store == body->end() || store->is_null();
    if (flags->ok) {
        if (!flags->set.empty() || absent || !store->is_object())
            throw malformed();
        const auto generation = store->find("keyGeneration");
        const auto version = store->find("version");
        const auto ciphertext = store->find("ciphertext");
        // Non-negative JSON integers are parsed as unsigned and still count as integers here; 1.0
        // is a float and is refused.
        if (generation == store->end() || !generation->is_number_integer()
            || version == store->end() || !version->is_number_integer()
            || ciphertext == store->end() || !ciphertext->is_string())
            throw malformed();
        // Unsigned values above the signed range read as out of range, not wrapped.
        if (generation->is_number_unsigned()
            && generation->get<std::uint64_t>()
                > std::uint64_t(EmergencyAccountStoreApi::kMaxGeneration))
            throw malformed();
        if (version->is_number_unsigned()
            && version->get<std::uint64_t>()
                > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            throw malformed();
        if (!EmergencyAccountStoreApi::validCopy({generation->get<std::int64_t>(),
                version->get<std::int64_t>(), ciphertext->get<std::string>()}))
            throw malformed();
        return;
    }
    if (!absent)
        throw malformed();
    // storeUnavailable must stand alone: set together with authorityRequired, it goes on to throw
    // with that bit.
    if (allowUnavailable && flags->only("storeUnavailable"))
        return;
    // Several flags can be set at once and their bits add up. A flag not tested below leaves the
    // set at 0, and the answer is still a failure.
    std::uint32_t set = 0;
    if (flags->has("authorityRequired"))
        set |= Failure::kAuthorityRequired;
    if (flags->has("versionConflict"))
        set |= Failure::kVersionConflict;
    if (flags->has("keyChanged"))
        set |= Failure::kKeyChanged;
    throw Failure("Общий аварийный store недоступен.", set);
}

template <class R> using Operation = std::function<QCoro::Task<api::Response<R>>(api::CallOptions)>;

// The parameters are taken by value so that the coroutine frame owns them across suspension.
template <class R>
QCoro::Task<api::Response<R>> storeCall(
    std::shared_ptr<const Parts> parts, bool allowUnavailable, Operation<R> operation)
{
    auto options = headers(*parts);
    // Every argument of the awaited call is a named value: GCC 12 destroys temporaries made
    // inside a co_await expression twice.
    std::function<void(const core::HttpResponse &)> judge
        = [parts, allowUnavailable](const core::HttpResponse &response) {
              // The session comes first, so an answer that arrives after it closed is reported as
              // lost authority and its body is not judged.
              checkSession(*parts);
              judgeAnswer(response.json, allowUnavailable);
          };
    std::optional<core::HttpFailure> failure;
    api::Response<R> response;
    try {
        auto client = parts->client;
        QString marker = kMarker;
        response = co_await detail::callJudged<R>(std::move(client), std::move(marker),
            std::move(judge), std::move(operation), std::move(options));
    } catch (const core::HttpFailure &e) {
        failure = e;
    }
    // The HTTP failure was only stored above so that this check runs before it is reported: a
    // session that closed during the call takes precedence over a network error.
    checkSession(*parts);
    if (failure) {
        std::uint32_t set = 0;
        const bool network = detail::isConnectionKind(failure->kind());
        if (network)
            set |= Failure::kNetwork;
        if (detail::isAuthorityStatus(*failure))
            set |= Failure::kAuthorityRequired;
        // HTTP 409 gives the same bit as a versionConflict flag in the body, so callers handle
        // both forms alike.
        if (failure->response() && failure->response()->status == 409)
            set |= Failure::kVersionConflict;
        throw Failure(
            network ? "Нет связи с сервером." : "Не удалось обработать общий аварийный store.",
            set);
    }
    co_return response;
}

} // namespace

// client is copied, not moved, because the same list reads it again to build api.
EmergencyAccountStoreApi::EmergencyAccountStoreApi(std::shared_ptr<core::HttpClient> client,
    std::string deviceSecret, std::shared_ptr<pin::PinSession> session, std::int64_t generation)
    : m_parts(std::make_shared<Parts>(Parts {client, std::move(deviceSecret), std::move(session),
        generation, api::EmergencyApi(client, api::standardSerializers())}))
{ }

EmergencyAccountStoreApi::~EmergencyAccountStoreApi() = default;

// The text length is tested before decoding, so an oversized text costs no decode. The byte count
// is still needed: 27,962,028 characters without padding decode to 20,971,521 bytes, one above the
// limit.
bool EmergencyAccountStoreApi::validCopy(const EmergencyAccountStoreCopy &copy)
{
    if (copy.keyGeneration < 1 || copy.keyGeneration > kMaxGeneration || copy.version < 1
        || copy.ciphertext.empty() || copy.ciphertext.size() > kMaxCiphertextChars)
        return false;
    const auto blob = core::base64::decode(copy.ciphertext);
    return blob && blob->size() >= kMinBlobBytes && blob->size() <= kMaxBlobBytes;
}

QCoro::Task<std::optional<EmergencyAccountStoreCopy>> EmergencyAccountStoreApi::get()
{
    // The coroutine's own reference keeps the parts alive if this object is destroyed while the
    // call is suspended.
    const auto parts = m_parts;
    Operation<api::EmergencyAccountStoreResponse> operation = [parts](api::CallOptions options) {
        return parts->api.getEmergencyAccountStore(std::move(options));
    };
    const auto response = co_await storeCall(parts, true, std::move(operation));
    if (!response.record)
        throw malformed();
    // The judge lets an answer with ok false through only for storeUnavailable alone, so this is
    // the account without a store, not an error.
    if (!response.record->ok)
        co_return std::nullopt;
    if (!response.record->store)
        throw malformed();
    auto copy = copyOf(*response.record->store);
    if (!validCopy(copy))
        throw malformed();
    if (copy.keyGeneration != parts->generation)
        throw keyChanged();
    co_return copy;
}

QCoro::Task<EmergencyAccountStoreCopy> EmergencyAccountStoreApi::put(
    EmergencyAccountStoreCopy copy, std::int64_t expectedVersion)
{
    const auto parts = m_parts;
    checkSession(*parts);
    if (!validCopy(copy))
        throw malformed();
    if (copy.keyGeneration != parts->generation)
        throw keyChanged();
    // The largest value is excluded before 1 is added, which would overflow. An expectedVersion of
    // 0 goes with version 1, and 7 with 8.
    if (expectedVersion < 0 || expectedVersion == std::numeric_limits<std::int64_t>::max()
        || copy.version != expectedVersion + 1)
        throw malformed();
    // Member by member: brace-initialised aggregates in coroutines are miscompiled by GCC 12.
    api::PutEmergencyAccountStoreRequest body;
    body.keyGeneration = copy.keyGeneration;
    body.expectedVersion = expectedVersion;
    body.version = copy.version;
    body.ciphertext = copy.ciphertext;
    Operation<api::EmergencyAccountStoreResponse> operation
        = [parts, body](api::CallOptions options) {
              return parts->api.putEmergencyAccountStore(body, std::move(options));
          };
    const auto response = co_await storeCall(parts, false, std::move(operation));
    if (!response.record || !response.record->ok || !response.record->store)
        throw malformed();
    auto stored = copyOf(*response.record->store);
    // The answer has to repeat the copy that was sent; a valid but different one is refused, so a
    // normal return confirms what was stored.
    if (!validCopy(stored) || stored != copy)
        throw malformed();
    co_return stored;
}

} // namespace emergency
