#pragma once

// The client of the device-PIN configuration road: prepare a ticket for the next revision,
// register and stage the new credentials, activate them, or remove the PIN into unprotected
// mode, and recover an unprotected configuration's removal key. Checks every answer against the
// ticket it works on and maps the server's refusal flags.

#include "features/pin/data/pin_protocol_types.h"
#include "features/pin/domain/pin_identity.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <utility>

namespace core {
class HttpClient;
}

namespace pin {

struct PinConfigurationTicket
{
    std::string registrationId;
    core::SecretBytes capability;
    PinEnvelopeIdentity identity;
    core::UtcTime expiresAt;
    std::string target;
    std::optional<core::SecretBytes> removalKey;

    // "vesk/pin/1|<credential>|<revision>|<registration hex>|activate"
    std::string context() const;
    void dispose()
    {
        capability.clear();
        if (removalKey)
            removalKey->clear();
    }
};

struct PinConfigurationRegistration
{
    core::SecretBytes normal; // 64 bytes
    std::optional<core::SecretBytes> panic;
    void dispose()
    {
        normal.clear();
        if (panic)
            panic->clear();
    }
};

// One of the two authorities a change may carry; never both.
struct PinAuthority
{
    std::optional<core::SecretBytes> grant;
    std::optional<core::SecretBytes> legacyProof;
    PinAuthority copy() const;
};

class PinConfigurationApi
{
public:
    PinConfigurationApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        std::string accountId, std::string deviceId, WallClock clock = {});

    QCoro::Task<PinConfigurationTicket> prepare(std::int64_t expectedRevision, std::string purpose,
        std::string target, PinAuthority authority) const;
    QCoro::Task<PinConfigurationRegistration> registerPin(const PinConfigurationTicket &ticket,
        core::SecretBytes normalRequest, PinAuthority authority,
        std::optional<core::SecretBytes> panicRequest) const;
    QCoro::Task<core::SecretBytes> stage(const PinConfigurationTicket &ticket,
        core::SecretBytes normalUpload, core::SecretBytes normalLoginRequest,
        PinAuthority authority, std::optional<core::SecretBytes> panicUpload) const;
    QCoro::Task<void> activate(const PinConfigurationTicket &ticket, core::SecretBytes confirmation,
        PinAuthority authority) const;
    QCoro::Task<void> remove(const PinConfigurationTicket &ticket, std::int64_t expectedRevision,
        PinAuthority authority) const;
    QCoro::Task<std::pair<PinEnvelopeIdentity, core::SecretBytes>> recoverUnprotected(
        std::int64_t revision) const;

    const std::string &accountId() const { return m_accountId; }
    const std::string &deviceId() const { return m_deviceId; }

private:
    void checkTicket(const PinConfigurationTicket &ticket, bool allowExpired) const;

    std::shared_ptr<core::HttpClient> m_client;
    std::string m_deviceSecret;
    std::string m_accountId;
    std::string m_deviceId;
    WallClock m_clock;
};

} // namespace pin
