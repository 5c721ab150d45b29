#pragma once

// The unlock state of one account and the results the three unlock paths hand to the session
// controller. The session owns fresh copies of its secrets; dispose() is the one place that
// zeroes them.

#include "core/crypto/secret_bytes.h"
#include "features/pin/data/pin_protocol_types.h"
#include "features/pin/domain/pin_identity.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pin {

class PinProtocolLease;

class PinSession
{
public:
    PinSession(std::string accountId, std::optional<core::SecretBytes> pinProof,
        std::optional<core::SecretBytes> localKey, std::shared_ptr<PinProtocolLease> lease,
        std::optional<PinEnvelopeIdentity> identity, bool unprotected);
    ~PinSession();
    PinSession(const PinSession &) = delete;
    PinSession &operator=(const PinSession &) = delete;

    const std::string &accountId() const { return m_accountId; }
    const std::optional<core::SecretBytes> &pinProof() const { return m_pinProof; }
    const std::optional<core::SecretBytes> &localKey() const { return m_localKey; }
    const std::shared_ptr<PinProtocolLease> &lease() const { return m_lease; }
    const std::optional<PinEnvelopeIdentity> &identity() const { return m_identity; }
    bool unprotected() const { return m_unprotected; }
    bool disposed() const { return m_disposed; }

    bool valid() const;
    // Closes the lease (the server is asked to end it), zeroes the proof and the local key.
    void dispose();

private:
    std::string m_accountId;
    std::optional<core::SecretBytes> m_pinProof;
    std::optional<core::SecretBytes> m_localKey;
    std::shared_ptr<PinProtocolLease> m_lease;
    std::optional<PinEnvelopeIdentity> m_identity;
    bool m_unprotected = false;
    bool m_disposed = false;
};

// The result of a protocol unlock. Whoever receives it disposes it; the controller copies.
struct PinProtocolUnlock
{
    core::SecretBytes localKey;
    PinProtocolAccess access;
    PinEnvelopeIdentity identity;
    std::function<bool()> currentCheck;
    bool disposed = false;

    bool current() const { return !disposed && (!currentCheck || currentCheck()); }
    void dispose()
    {
        disposed = true;
        localKey.clear();
        access.dispose();
    }
};

struct PinUnprotectedAccess
{
    PinEnvelopeIdentity identity;
    core::SecretBytes localKey;
    std::function<bool()> currentCheck;
    bool disposed = false;

    bool current() const { return !disposed && (!currentCheck || currentCheck()); }
    void dispose()
    {
        disposed = true;
        localKey.clear();
    }
};

struct PinUnlockResult
{
    std::optional<core::SecretBytes> proof;
    core::SecretBytes localKey;
    void dispose()
    {
        if (proof)
            proof->clear();
        localKey.clear();
    }
};

} // namespace pin
