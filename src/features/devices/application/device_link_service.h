#pragma once

// The client side of the link protocol: create, join, poll, approve, complete and cancel link
// sessions, with every answer checked and every refusal turned into a DeviceLinkFailure. The
// link's state lives on the server and in the screen that owns the link; the service keeps none.
// Transport failures stay core::HttpFailure.

#include "api/model/device_links.h"
#include "features/accounts/domain/device_secret.h"
#include "features/accounts/domain/stored_account.h"
#include "features/devices/domain/new_device_identity.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace api {
class DevicesApi;
}
namespace core {
class HttpClient;
}
namespace emergency {
class EmergencySharedKeys;
}
namespace history {
class HistoryKey;
}

namespace devices {

class DeviceLinkCrypto;
struct DeviceLinkKeyPair;
struct DeviceLinkQr;

// Who asks about a link: the existing device with its bearer credential, the new device with the
// poll secret the server gave it.
struct LinkCredential
{
    std::optional<accounts::DeviceSecret> deviceSecret;
    std::optional<std::string> pollSecret;

    static LinkCredential device(accounts::DeviceSecret secret) { return {std::move(secret), {}}; }
    static LinkCredential poll(std::string secret) { return {{}, std::move(secret)}; }
};

// A link the new device created or joined.
struct OpenedLink
{
    api::LinkStatus link;
    std::string pollSecret;
};

// Everything the existing device hands over at approval.
struct LinkApproval
{
    api::LinkStatus status;
    std::shared_ptr<const DeviceLinkKeyPair> keys;
    std::string newPublicKey; // as this device pinned it
    std::string linkSecret;
    accounts::StoredAccount account;
    std::shared_ptr<history::HistoryKey> historyKey;
    std::shared_ptr<emergency::EmergencySharedKeys> emergencyKeys; // none: not handed over
    std::optional<std::string> pinGrant; // Base64, "X-Pin-Grant"
    std::optional<std::string> pinProof; // Base64, "X-Pin-Proof"
    bool localPinRequired = false;

    // The link secret and the PIN copies are wiped with every copy of the approval.
    ~LinkApproval();
};

class DeviceLinkService
{
public:
    DeviceLinkService(
        std::shared_ptr<core::HttpClient> client, std::shared_ptr<const DeviceLinkCrypto> crypto);
    ~DeviceLinkService();

    // New device shows the code: no credential; "platform" is this host's word.
    QCoro::Task<OpenedLink> createNewQr(
        std::shared_ptr<const DeviceLinkKeyPair> keys, std::string deviceName);
    // Existing device shows the code, with its bearer credential.
    QCoro::Task<api::LinkStatus> createExistingQr(
        std::shared_ptr<const DeviceLinkKeyPair> keys, accounts::DeviceSecret deviceSecret);
    // New device scanned the code. The link id must be a valid identifier before it reaches the
    // request path (core::FormatError "Неверный идентификатор подключения.").
    QCoro::Task<OpenedLink> join(
        DeviceLinkQr qr, std::shared_ptr<const DeviceLinkKeyPair> keys, std::string deviceName);
    QCoro::Task<api::LinkStatus> poll(std::string linkId, LinkCredential credential);
    // Seals the account payload for the pinned new key and posts it.
    QCoro::Task<api::LinkStatus> approve(LinkApproval approval);
    // At most three attempts: a refusal ends at once, a transport failure without a status or
    // with 500 or above is tried again.
    QCoro::Task<void> complete(std::string linkId, std::string pollSecret,
        NewDeviceIdentity identity, std::string deviceName);
    // Best effort: transport failures and refusals are ignored.
    QCoro::Task<void> cancel(std::string linkId, LinkCredential credential);

    // The pinned keys must still be the status's ("completed" always passes); a missing key
    // counts as different: DeviceLinkFailure "Сервер изменил ключ подключения. Подключение
    // остановлено.".
    static void requireKeys(const api::LinkStatus &status,
        const std::optional<std::string> &newPublicKey,
        const std::optional<std::string> &existingPublicKey);

    const std::shared_ptr<const DeviceLinkCrypto> &crypto() const { return m_crypto; }

private:
    std::shared_ptr<core::HttpClient> m_client;
    std::shared_ptr<const DeviceLinkCrypto> m_crypto;
    std::shared_ptr<api::DevicesApi> m_api; // shared with running requests
};

} // namespace devices
