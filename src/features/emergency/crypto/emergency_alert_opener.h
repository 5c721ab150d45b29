#pragma once

#include "features/emergency/domain/emergency_alert.h"
#include "features/emergency/domain/emergency_statements.h"
#include "features/emergency/trust/pinned_emergency_identity.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace emergency {

class EmergencySignalStore;

// What verification proved of an alert: the panic attempt it names and the certificate of the
// sender's device.
struct EmergencyAlertProof
{
    std::string attempt; // 32 lower-case hex digits
    EmergencyDeviceKeyCertificate certificate;
};

// Proves that an inbox entry comes from a device of the pinned sender account and was made for
// this account in the attempt it names, then decrypts it with the account's receiver store.
// Every failure is EmergencyAlertRejected.
class EmergencyAlertOpener
{
public:
    static constexpr std::size_t kMaxManifest = 131072;
    static constexpr int kMaxInstruction = 8000; // UTF-16 code units

    static QCoro::Task<std::shared_ptr<EmergencyAlertOpener>> create();

    EmergencyAlertProof verify(const EmergencyInboxItem &item, const std::string &ownAccountId,
        const PinnedEmergencyIdentity &sender) const;
    // Consumes the pre-key set the message used; the sender's session and identity are dropped
    // again, since a sender identity serves exactly one message.
    std::string decrypt(const EmergencyInboxItem &item, const EmergencyAlertProof &proof,
        const std::string &ownAccountId, EmergencySignalStore &store) const;

    struct Token
    {
    };
    explicit EmergencyAlertOpener(Token) { }
};

} // namespace emergency
