/*
 * Reads the emergency inbox page by page and marks single alerts as saved or deleted. Each public
 * call copies the shared Parts pointer, wraps one endpoint in an Operation and hands it to
 * inboxCall. That routine builds the credentials, has the raw JSON judged and checks the PIN
 * session again once the answer is in. list then turns the wire alerts into domain items and holds
 * their sequence numbers against the cursor, so one bad alert rejects the whole page.
 */
#include "features/emergency/data/emergency_inbox_api.h"

#include "api/operations/emergency_api.h"
#include "features/emergency/data/emergency_client_call.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/pin/application/pin_session.h"

namespace emergency {

// Coroutines copy the shared pointer to this into their own frame before the first co_await, which
// keeps the client and the session alive while a call is pending.
struct EmergencyInboxApi::Parts
{
    std::shared_ptr<core::HttpClient> client;
    std::string deviceSecret;
    std::shared_ptr<pin::PinSession> session;
    api::EmergencyApi api;
};

namespace {

using Parts = EmergencyInboxApi::Parts;

const QString kMarker = QStringLiteral("vesk.emergency.inbox.response");

EmergencyInboxFailure malformed()
{
    return EmergencyInboxFailure("Повреждён ответ входящих тревог.");
}

void checkSession(const Parts &parts)
{
    const auto &session = parts.session;
    // The null test comes first because the later ones dereference the session. An identity that
    // names another account than the session does counts as a closed session.
    if (!session || !session->valid() || !session->identity()
        || session->identity()->accountId != session->accountId())
        throw EmergencyInboxFailure("Сеанс защиты закрыт.", EmergencyInboxFailure::kAuthority);
}

api::CallOptions headers(const Parts &parts)
{
    checkSession(parts);
    auto auth = detail::authorisation(parts.session, parts.deviceSecret);
    if (!auth)
        throw EmergencyInboxFailure("Введите PIN.", EmergencyInboxFailure::kAuthority);
    api::CallOptions options;
    options.headers = std::move(*auth);
    return options;
}

// The raw answer's "ok" and flags, before any record is built from it.
void judgeAnswer(const std::optional<nlohmann::ordered_json> &body)
{
    static const auto known = detail::recordKeys<api::EmergencyInboxErrors>();
    const auto flags = detail::readAnswerFlags(body, known);
    if (!flags)
        throw malformed();
    // Only two combinations make sense: ok without flags passes, and a refusal with at least one
    // flag becomes a failure below. Ok with a flag, or a refusal that gives no reason, is
    // malformed.
    if (flags->ok && flags->set.empty())
        return;
    if (flags->ok || flags->set.empty())
        throw malformed();
    // Flags add up: authorityRequired and notFound together set both bits. A refusal with some
    // other flag still throws, with bits at 0.
    std::uint32_t bits = 0;
    if (flags->has("authorityRequired"))
        bits |= EmergencyInboxFailure::kAuthority;
    if (flags->has("notFound"))
        bits |= EmergencyInboxFailure::kNotFound;
    throw EmergencyInboxFailure("Входящие тревоги недоступны.", bits);
}

template <class R> using Operation = std::function<QCoro::Task<api::Response<R>>(api::CallOptions)>;

template <class R>
QCoro::Task<api::Response<R>> inboxCall(std::shared_ptr<const Parts> parts, Operation<R> operation)
{
    // Runs before anything is sent, so a closed session or a missing PIN costs no request.
    auto options = headers(*parts);
    std::function<void(const core::HttpResponse &)> judge
        = [](const core::HttpResponse &response) { judgeAnswer(response.json); };
    std::optional<core::HttpFailure> failure;
    api::Response<R> response;
    try {
        auto client = parts->client;
        QString marker = kMarker;
        response = co_await detail::callJudged<R>(std::move(client), std::move(marker),
            std::move(judge), std::move(operation), std::move(options));
    } catch (const core::HttpFailure &e) {
        // Kept instead of translated here, so that the session check after the block comes first
        // and a session closed during the call is reported as that, not as a network error.
        failure = e;
    } catch (const core::FormatError &) {
        throw malformed();
    }
    checkSession(*parts);
    // An answer of 200..299 that failed anyway did not read as the record.
    if (failure && failure->kind() == core::HttpFailureKind::Other && failure->response()
        && failure->response()->status >= 200 && failure->response()->status < 300)
        throw malformed();
    if (failure) {
        throw EmergencyInboxFailure(detail::isConnectionKind(failure->kind())
                ? "Нет связи с сервером."
                : "Не удалось получить тревоги.",
            detail::isAuthorityStatus(*failure) ? EmergencyInboxFailure::kAuthority : 0);
    }
    // Callers dereference response.record without a test of their own and rely on this one.
    if (!response.record)
        throw malformed();
    co_return response;
}

// Turns the throwing validator into a yes or no, so that item can report a bad identifier as a
// malformed answer.
bool emergencyId(const std::string &text)
{
    try {
        validateEmergencyId(text);
        return true;
    } catch (const core::Failure &) {
        return false;
    }
}

bool present(const std::optional<std::string> &text, std::size_t maxBytes)
{
    return text && detail::canonicalBase64(*text, maxBytes);
}

EmergencyInboxItem item(const api::EncryptedPanicAlert &a)
{
    if (!emergencyId(a.alertId) || !emergencyId(a.senderId) || !emergencyId(a.senderDeviceId)
        || a.sequence < 1 || a.settingsRevision < 1 || a.signerSerial < 1 || a.keyVersion < 1
        || a.signerRootVersion < 1)
        throw malformed();
    // A deleted alert must have lost its ciphertext and manifest; a live one must carry them
    // together with the full set of signature fields.
    if (a.deleted) {
        if (a.ciphertext || a.manifest)
            throw malformed();
    } else {
        constexpr std::size_t kLarge = 1 << 20;
        // kMaxCiphertext limits the Base64 text, not the decoded bytes: 65536 bytes make 21846
        // groups of three, and 21846 * 4 = 87384 characters. The length is tested before the text
        // is examined.
        if (a.signalType != 3 || !a.ciphertext
            || a.ciphertext->size() > EmergencyInboxApi::kMaxCiphertext
            || !present(a.ciphertext, kLarge) || !present(a.manifest, kLarge)
            || !present(a.signature, kLarge) || !present(a.signerPublicKey, kLarge)
            || !present(a.signerCertificate, kLarge) || !present(a.signerRootSignature, kLarge))
            throw malformed();
    }
    // Filled by position, so the order has to match the members of EmergencyInboxItem.
    // Neighbouring fields of the same type would swap without a compile error.
    return {a.alertId, a.senderId, a.senderDeviceId, a.acceptedAt, a.sequence, a.settingsRevision,
        a.signerSerial, a.keyVersion, a.signalType, a.ciphertext, a.manifest, a.signature,
        a.signerPublicKey, a.signerCertificate, a.signerRootVersion, a.signerRootSignature, a.saved,
        a.deleted};
}

} // namespace

EmergencyInboxApi::EmergencyInboxApi(std::shared_ptr<core::HttpClient> client,
    std::string deviceSecret, std::shared_ptr<pin::PinSession> session)
    : m_parts(std::make_shared<Parts>(Parts {client, std::move(deviceSecret), std::move(session),
        api::EmergencyApi(client, api::standardSerializers())}))
{ }

EmergencyInboxApi::~EmergencyInboxApi() = default;

QCoro::Task<EmergencyInboxPage> EmergencyInboxApi::list(std::int64_t after)
{
    const auto parts = m_parts;
    if (after < 0)
        throw malformed();
    Operation<api::EmergencyPageResponse> operation = [parts, after](api::CallOptions options) {
        return parts->api.listEmergencyChanges(after, std::move(options));
    };
    const auto response = co_await inboxCall(parts, std::move(operation));
    const auto &page = response.record->page;
    // An equal cursor is fine and means nothing new; a smaller one would send the reader back over
    // alerts it already has.
    if (!page || page->nextCursor < after)
        throw malformed();
    EmergencyInboxPage result;
    result.inboxCursor = page->nextCursor;
    result.hasMore = page->hasMore;
    std::int64_t previous = after;
    for (const auto &alert : page->alerts) {
        // Sequences must rise strictly and stay within (after, nextCursor]. With after 10 and
        // nextCursor 15, alerts 11 and 14 pass despite the gap, while 11 and 11, or 16, reject the
        // page.
        auto next = item(alert);
        if (next.sequence <= previous || next.sequence > page->nextCursor)
            throw malformed();
        previous = next.sequence;
        result.items.push_back(std::move(next));
    }
    co_return result;
}

QCoro::Task<> EmergencyInboxApi::saved(std::string alertId)
{
    const auto parts = m_parts;
    // Throws before any request is made. The lambda below holds its own copy of the identifier, as
    // it runs later inside inboxCall.
    validateEmergencyId(alertId);
    Operation<api::PanicAlertActionResponse> operation
        = [parts, alertId](api::CallOptions options) {
              return parts->api.acknowledgePanicAlert(alertId, std::move(options));
          };
    co_await inboxCall(parts, std::move(operation));
}

QCoro::Task<> EmergencyInboxApi::remove(std::string alertId)
{
    const auto parts = m_parts;
    validateEmergencyId(alertId);
    Operation<api::PanicAlertActionResponse> operation
        = [parts, alertId](api::CallOptions options) {
              return parts->api.deletePanicAlert(alertId, std::move(options));
          };
    // The returned record is dropped: inboxCall throws on a refusal, so coming back normally is
    // the confirmation.
    co_await inboxCall(parts, std::move(operation));
}

} // namespace emergency
