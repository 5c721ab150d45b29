#pragma once

// The legacy four-digit PIN on the server ("/api/v1/pin"): the account's salt and proof. Adds the
// bearer header (and the current proof where the server asks for one) and turns every outcome
// into a PinFailure with the text the screens show.

#include "core/crypto/secret_bytes.h"
#include "core/time/utc_time.h"
#include "features/pin/legacy/local_pin_store.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class HttpClient;
}

namespace pin {

// The legacy status of one account on this device.
struct PinStatus
{
    // The local record is protected, or the server has a PIN.
    bool configured = false;
    // The server's proof salt; none when the server has no PIN.
    std::optional<Salt> salt;
    // The later of the server's and the local lock; may lie in the past.
    std::optional<core::UtcTime> lockedUntil;
    // The local PIN is bound to another server salt: proving the account PIN needs its own PIN.
    bool accountPinChanged = false;

    bool operator==(const PinStatus &) const = default;
};

class PinApi
{
public:
    PinApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret);

    QCoro::Task<PinStatus> status() const;
    QCoro::Task<void> configure(Salt salt, core::SecretBytes proof) const;
    QCoro::Task<void> change(
        core::SecretBytes currentProof, Salt salt, core::SecretBytes proof) const;
    QCoro::Task<void> remove(core::SecretBytes currentProof) const;

private:
    std::shared_ptr<core::HttpClient> m_client;
    std::string m_deviceSecret;
};

} // namespace pin
