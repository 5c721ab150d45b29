#pragma once

// Turns a six-digit PIN into an unlocked state for one account on this device: the OPAQUE login
// with the server through the native library, the local envelope opened with the export key
// (whose slot tells a normal from a panic PIN), the finish request with the alert material, and
// the recovery of an interrupted transition. An unfinished attempt is kept for a retry with the
// same PIN, so that a retry re-sends the same final message and material.

#include "api/model/emergency_material.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/data/pin_protocol_types.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace core::session {
class PinOperationBarrier;
}

namespace pin {

class PinEnvelopeStore;
class PinNativeClient;
class PinProtocolApi;
class PinProtocolRecovery;

using PinMaterialBuilder = std::function<QCoro::Task<api::EmergencyMaterial>(
    PinProtocolAttempt attempt, core::SecretBytes localKey)>;
// Reports a failure by its diagnostics code only, without a trace in what the user sees.
using PinQuietReport = std::function<void(const std::string &code)>;
// What is reported when the builder gives no code of its own.
inline constexpr const char *kQuietBuildFailed = "EMERGENCY_BUILD_FAILED";

class PinProtocolUnlockService : public std::enable_shared_from_this<PinProtocolUnlockService>
{
public:
    struct Parts
    {
        std::shared_ptr<const PinProtocolApi> api;
        std::shared_ptr<const PinNativeClient> native;
        std::shared_ptr<const PinEnvelopeStore> envelopes;
        std::shared_ptr<core::session::PinOperationBarrier> barrier;
        std::string accountId;
        std::string deviceId;
        WallClock clock;
        PinMaterialBuilder materialBuilder;
        std::shared_ptr<const PinProtocolRecovery> recovery;
        std::function<void()> onCancel;
        PinQuietReport reportQuietly;
        // Where only the normal PIN is a proof (changing the protection), the panic PIN must be
        // refused exactly as a wrong PIN is: the finish goes out unanswerable, the server counts
        // the attempt and answers as it does for any wrong PIN. No alert material is built.
        bool refusePanicAsWrong = false;
    };

    static std::shared_ptr<PinProtocolUnlockService> make(Parts parts);
    ~PinProtocolUnlockService();

    QCoro::Task<PinProtocolUnlock> unlock(core::SecretBytes pin, std::int64_t expectedRevision);
    void cancel();
    bool hasPending() const { return m_pending != nullptr; }
    std::uint64_t generation() const { return m_generation; }

private:
    struct Pending;
    explicit PinProtocolUnlockService(Parts parts);
    QCoro::Task<PinProtocolUnlock> run(core::SecretBytes pin, std::int64_t expectedRevision);
    QCoro::Task<void> decode(std::shared_ptr<Pending> pending, std::uint64_t generation);
    void check(std::uint64_t generation) const;
    void clear();
    void cancelForCleanup();
    static QCoro::Task<void> closeAccess(
        std::shared_ptr<const PinProtocolApi> api, PinProtocolAccess access);

    Parts m_parts;
    std::shared_ptr<Pending> m_pending;
    std::function<void()> m_barrierRelease;
    bool m_running = false;
    std::uint64_t m_generation = 0;
};

} // namespace pin
