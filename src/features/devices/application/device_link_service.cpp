/*
 * Speaks the link protocol to the server: each operation builds a request, awaits the API call and
 * hands the answer to valid, which gives back a link or throws. The new device opens a link with
 * createNewQr or join, keeps the poll secret it receives and ends with complete. The existing
 * device uses its bearer credential, and approve seals the account payload after the pinned keys
 * are matched against the latest status. Link ids go through checkedLinkId before they enter a
 * request, and server refusals become DeviceLinkFailure. No link state is stored between calls, so
 * the caller passes it in each time.
 */
#include "features/devices/application/device_link_service.h"

#include "api/operations/devices_api.h"
#include "api/serializer_registry.h"
#include "core/config/app_info.h"
#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "core/network/http_client.h"
#include "features/devices/crypto/device_link_crypto.h"
#include "features/devices/crypto/device_link_format.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/domain/device_link_qr.h"
#include "features/devices/domain/linked_account_payload.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/history/crypto/history_key.h"

#include <QString>
#include <sodium.h>

namespace devices {

namespace {

constexpr int kCompleteAttempts = 3;
constexpr const char *kRefused = "Сервер отклонил подключение устройства.";
constexpr const char *kKeyChanged = "Сервер изменил ключ подключения. Подключение остановлено.";

// Strips white space at both ends and keeps it inside the name; a name of nothing but spaces
// becomes an empty string, which is still sent.
std::string trimmed(const std::string &name)
{
    return QString::fromStdString(name).trimmed().toStdString();
}

// Only the device secret becomes a header. A poll secret is not handled here: poll and cancel pass
// it to the API as an argument of its own.
api::CallOptions credentialOptions(const LinkCredential &credential)
{
    api::CallOptions options;
    if (credential.deviceSecret)
        options.headers.set(
            "Authorization", QByteArray::fromStdString(credential.deviceSecret->bearer()));
    return options;
}

// The link id before it reaches a request path: one identifier, nothing else, written in the
// lower case this client writes, so that an id scanned in upper case is the same link.
std::string checkedLinkId(std::string_view linkId)
{
    // Called for its FormatError alone; the bytes are dropped. It has to come before the next
    // line, which dereferences its result without testing it.
    link_format::uuidBytes(linkId);
    return *core::canonicalUuidText(linkId);
}

// The first flag that is set decides the message, so the order matters: an answer with both
// expired and invalidState reports the expiry. A flag the server left out counts as false, and
// with no flag set the general refusal is thrown.
[[noreturn]] void refuse(const std::optional<api::LinkErrors> &errors)
{
    const auto set = [](const std::optional<bool> &flag) { return flag.value_or(false); };
    if (errors) {
        if (set(errors->protectionRequired))
            throw DeviceLinkFailure("Разблокируйте исходное устройство и повторите подключение.");
        if (set(errors->expired))
            throw DeviceLinkFailure("Время подключения истекло.");
        if (set(errors->limitReached))
            throw DeviceLinkFailure("К аккаунту уже подключено пять устройств.");
        if (set(errors->notFound))
            throw DeviceLinkFailure("Сеанс подключения не найден.");
        if (set(errors->invalidState))
            throw DeviceLinkFailure("Сеанс подключения уже завершён.");
    }
    throw DeviceLinkFailure(kRefused);
}

// Every create, join, poll and approve answer: present, ok and with a link. A link under
// another id than the one asked about is no answer about this link.
api::LinkStatus valid(
    const api::Response<api::LinkResponse> &answer, std::optional<std::string_view> linkId = {})
{
    // refuse does not return, so the dereference below is reached only when a link is present.
    if (!answer.record || !answer.record->ok || !answer.record->link)
        refuse(answer.record ? answer.record->errors : std::nullopt);
    auto link = *answer.record->link;
    // The server's id is brought to canonical form before the comparison, so an upper-case answer
    // still matches. The id asked about is compared as given and must already be canonical, which
    // checkedLinkId ensures for the callers here.
    const auto id = core::canonicalUuidText(link.id);
    if (!id || (linkId && *id != *linkId))
        throw DeviceLinkFailure(kRefused);
    link.id = *id;
    return link;
}

// Call it only after valid has accepted the same answer: the record is dereferenced without a
// test. An empty secret is refused like a missing one, since the new device has no other
// credential for polling.
std::string requirePollSecret(const api::Response<api::LinkResponse> &answer)
{
    const auto &secret = answer.record->pollSecret;
    if (!secret || secret->empty())
        throw DeviceLinkFailure("Сервер не выдал секрет подключения.");
    return *secret;
}

// Tells whether another attempt makes sense: no response, status 0 or 500 and above. So 503 gives
// true, 404 gives false, and an exception of another type gives false too.
bool retried(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const core::HttpFailure &e) {
        return !e.response() || e.response()->status == 0 || e.response()->status >= 500;
    } catch (...) {
        return false;
    }
}

using Answer = std::optional<api::Response<api::LinkResponse>>;

// Takes its arguments by value so that they live in the coroutine frame while the request is
// suspended. The answer leaves through the shared out, because the task itself carries no value
// through core::caught.
QCoro::Task<void> sendComplete(std::shared_ptr<api::DevicesApi> devices, std::string linkId,
    std::string pollSecret, api::CompleteLinkRequest body, std::shared_ptr<Answer> out)
{
    api::CallOptions options;
    *out = co_await devices->completeDeviceLink(linkId, pollSecret, body, std::move(options));
}

} // namespace

// m_api is built from the member m_client, as the parameter has been moved from by then. This
// relies on m_client being declared before m_api in the class.
DeviceLinkService::DeviceLinkService(
    std::shared_ptr<core::HttpClient> client, std::shared_ptr<const DeviceLinkCrypto> crypto)
    : m_client(std::move(client))
    , m_crypto(std::move(crypto))
    , m_api(std::make_shared<api::DevicesApi>(m_client, api::standardSerializers()))
{ }

DeviceLinkService::~DeviceLinkService() = default;

QCoro::Task<OpenedLink> DeviceLinkService::createNewQr(
    std::shared_ptr<const DeviceLinkKeyPair> keys, std::string deviceName)
{
    const api::CreateLinkRequest request {.direction = "newShowsQr",
        .publicKey = keys->publicKeyText(),
        .deviceName = trimmed(deviceName),
        .platform = std::string(core::kPlatformWord)};
    // The local copy keeps the API object alive across the await, even if the service is destroyed
    // while the request runs. The other requests do the same.
    const auto devices = m_api;
    api::CallOptions options;
    const auto answer = co_await devices->createDeviceLink(request, std::move(options));
    auto link = valid(answer);
    auto pollSecret = requirePollSecret(answer);
    co_return OpenedLink {std::move(link), std::move(pollSecret)};
}

QCoro::Task<api::LinkStatus> DeviceLinkService::createExistingQr(
    std::shared_ptr<const DeviceLinkKeyPair> keys, accounts::DeviceSecret deviceSecret)
{
    // Name and platform stay unset here; the caller is identified by the bearer header alone, and
    // no poll secret is required from the answer.
    const api::CreateLinkRequest request {.direction = "existingShowsQr",
        .publicKey = keys->publicKeyText(),
        .deviceName = std::nullopt,
        .platform = std::nullopt};
    const auto devices = m_api;
    auto options = credentialOptions(LinkCredential::device(deviceSecret));
    const auto answer = co_await devices->createDeviceLink(request, std::move(options));
    co_return valid(answer);
}

QCoro::Task<OpenedLink> DeviceLinkService::join(
    DeviceLinkQr qr, std::shared_ptr<const DeviceLinkKeyPair> keys, std::string deviceName)
{
    // Checked before the request is built, so a malformed scanned id throws without reaching the
    // network. The same canonical id is then required of the answer.
    const auto linkId = checkedLinkId(qr.linkId);
    const api::JoinLinkRequest request {.publicKey = keys->publicKeyText(),
        .deviceName = trimmed(deviceName),
        .platform = std::string(core::kPlatformWord)};
    const auto devices = m_api;
    api::CallOptions options;
    const auto answer = co_await devices->joinDeviceLink(linkId, request, std::move(options));
    auto link = valid(answer, linkId);
    auto pollSecret = requirePollSecret(answer);
    co_return OpenedLink {std::move(link), std::move(pollSecret)};
}

// Serves both sides: a device credential yields the Authorization header and no poll secret, a
// poll credential the reverse.
QCoro::Task<api::LinkStatus> DeviceLinkService::poll(std::string linkId, LinkCredential credential)
{
    const auto id = checkedLinkId(linkId);
    const auto devices = m_api;
    auto options = credentialOptions(credential);
    const auto answer
        = co_await devices->getDeviceLink(id, credential.pollSecret, std::move(options));
    co_return valid(answer, id);
}

// Declaring this destructor leaves the struct without an implicit move, so std::move on an
// approval copies it. Each copy therefore holds its own strings and zeroes them here when it ends.
LinkApproval::~LinkApproval()
{
    sodium_memzero(linkSecret.data(), linkSecret.size());
    for (auto *text : {&pinGrant, &pinProof}) {
        if (*text)
            sodium_memzero((*text)->data(), (*text)->size());
    }
}

// All checks and the sealing happen before the first await, so a mismatch sends nothing. keys and
// historyKey must not be null, as both are dereferenced untested; emergencyKeys may be null.
QCoro::Task<api::LinkStatus> DeviceLinkService::approve(LinkApproval approval)
{
    // Emergency keys of another account must not be sealed into this account's payload.
    if (approval.emergencyKeys && approval.emergencyKeys->accountId() != approval.account.id)
        throw DeviceLinkFailure("Неверный контекст аварийных ключей.");
    const auto linkId = checkedLinkId(approval.status.id);
    const auto ownKey = approval.keys->publicKeyText();
    // The last key check before sealing: the status must still show the new device's key as pinned
    // and this device's own key. The payload is then sealed for the pinned key, not for one taken
    // from the status.
    requireKeys(approval.status, approval.newPublicKey, ownKey);
    std::string sealed;
    {
        // The copy wipes itself on every path once the payload is sealed.
        const auto key = approval.historyKey->exportForLink();
        // The payload is built from a view into key, so this has to stay inside the block where
        // key lives.
        const auto payload = LinkedAccountPayload::build(approval.account, key.view(),
            approval.historyKey->generation(), approval.localPinRequired,
            approval.emergencyKeys.get());
        sealed = m_crypto->seal(
            linkId, *approval.keys, approval.newPublicKey, approval.linkSecret, payload);
    }
    api::CallOptions options
        = credentialOptions(LinkCredential::device(approval.account.deviceSecret));
    // The PIN headers are set only when a value is present; an approval without them sends neither
    // header.
    if (approval.pinGrant)
        options.headers.set("X-Pin-Grant", QByteArray::fromStdString(*approval.pinGrant));
    if (approval.pinProof)
        options.headers.set("X-Pin-Proof", QByteArray::fromStdString(*approval.pinProof));
    const api::ApproveLinkRequest request {.payload = std::move(sealed)};
    const auto devices = m_api;
    const auto answer = co_await devices->approveDeviceLink(linkId, request, std::move(options));
    co_return valid(answer, linkId);
}

// Sends the same secret hash on each attempt, so a repeat after a lost answer names the same
// device secret. Attempts follow one another without a pause.
QCoro::Task<void> DeviceLinkService::complete(
    std::string linkId, std::string pollSecret, NewDeviceIdentity identity, std::string deviceName)
{
    const auto id = checkedLinkId(linkId);
    const auto devices = m_api;
    for (int attempt = 1; attempt <= kCompleteAttempts; ++attempt) {
        const api::CompleteLinkRequest request {.secretHash = identity.secretHash,
            .deviceName = trimmed(deviceName),
            .platform = std::string(core::kPlatformWord),
            .pinProtocolVersion = 1};
        // Fresh holders for each attempt, so a failure left by the previous one cannot be mistaken
        // for this one's.
        auto answer = std::make_shared<Answer>();
        auto failure = std::make_shared<std::exception_ptr>();
        co_await core::caught(sendComplete(devices, id, pollSecret, request, answer), failure);
        if (!*failure) {
            // Stands outside the retry test: an answer that arrived but refuses the link throws
            // DeviceLinkFailure straight to the caller.
            valid(**answer, id);
            co_return;
        }
        // With 503 on each attempt, the first two go round again and the third is rethrown; a 404
        // on the first attempt is rethrown at once.
        if (attempt == kCompleteAttempts || !retried(*failure))
            std::rethrow_exception(*failure);
    }
}

// The id check lies outside the try, so a malformed id still throws FormatError. The answer is not
// looked at, which is why a refusal in its body goes unnoticed.
QCoro::Task<void> DeviceLinkService::cancel(std::string linkId, LinkCredential credential)
{
    const auto id = checkedLinkId(linkId);
    const auto devices = m_api;
    auto options = credentialOptions(credential);
    try {
        co_await devices->cancelDeviceLink(id, credential.pollSecret, std::move(options));
    } catch (const core::HttpFailure &) {
        // Best effort: the link lapses on the server anyway.
    }
}

// An argument without a value skips that key's check, so a side that has not pinned the peer yet
// can still check its own key. Where a key is given, a status without one compares unequal and
// throws.
void DeviceLinkService::requireKeys(const api::LinkStatus &status,
    const std::optional<std::string> &newPublicKey,
    const std::optional<std::string> &existingPublicKey)
{
    if (status.state == "completed")
        return;
    if (newPublicKey && status.newPublicKey != newPublicKey)
        throw DeviceLinkFailure(kKeyChanged);
    if (existingPublicKey && status.existingPublicKey != existingPublicKey)
        throw DeviceLinkFailure(kKeyChanged);
}

} // namespace devices
