#pragma once

// Registers a new six-digit PIN (and optionally a panic PIN) for this device: prepare gets a
// ticket for the next revision, registers each PIN through the native library, stages the new
// credential, proves it with a test login, stages the local envelope and wraps the history key
// for the new revision; activate switches the server to it. Until activation the current PIN
// keeps working; the first unlock at the new revision promotes the staged records.

#include "features/pin/application/pin_transition_lock.h"
#include "features/pin/data/pin_configuration_api.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace core {
class KeyValueStore;
}
namespace core::session {
class PinOperationBarrier;
class Completion;
} // namespace core::session

namespace pin {

class PinNativeClient;

// How each caller reports a wrap that failed, as a PinProtocolFailure of `code`: the new
// revision's record survived its delete, or the key opened from it again is not the held one.
struct PinHistoryWrapTexts
{
    std::string code;
    std::string notRemoved;
    std::string differs;
};
// Shared, not by value: GCC 12 frees a by-value aggregate parameter of a lambda coroutine
// wrongly when its frame is destroyed.
using PinHistoryWrapFailures = std::shared_ptr<const PinHistoryWrapTexts>;

inline PinHistoryWrapFailures pinHistoryWrapFailures(
    std::string code, std::string notRemoved, std::string differs)
{
    return std::make_shared<const PinHistoryWrapTexts>(
        PinHistoryWrapTexts {std::move(code), std::move(notRemoved), std::move(differs)});
}

// What a configuration asks of the account's unlocked history key: whose it is, and to wrap it
// for the new revision through the given (guarded) store, verified by opening it again. A record
// of that revision left by an earlier prepare is deleted first: it belongs to another credential.
struct PinHistoryBinding
{
    std::string accountId;
    std::function<QCoro::Task<void>(std::shared_ptr<core::KeyValueStore> store,
        PinEnvelopeIdentity identity, core::SecretBytes localKey, PinHistoryWrapFailures failures)>
        wrapForRevision;
    // Opens the history key under `identity` through the grant of `access` and fails with
    // `failures.differs` unless it is the held key (empty: no history to compare).
    std::function<QCoro::Task<void>(std::shared_ptr<core::KeyValueStore> store,
        PinEnvelopeIdentity identity, core::SecretBytes localKey, PinProtocolAccess access,
        PinHistoryWrapFailures failures)>
        checkUnder;
    // A fresh copy of the open history key's bytes, wiped by the caller; throws once it is closed.
    std::function<core::SecretBytes()> exportKey;
};

class PinConfigurationService : public std::enable_shared_from_this<PinConfigurationService>
{
public:
    struct Parts
    {
        std::shared_ptr<const PinConfigurationApi> api;
        std::shared_ptr<const PinNativeClient> native;
        std::shared_ptr<core::KeyValueStore> store;
        std::shared_ptr<core::session::PinOperationBarrier> barrier;
        std::string accountId;
        std::string deviceId;
        std::function<bool()> current;
    };

    static std::shared_ptr<PinConfigurationService> make(Parts parts);
    ~PinConfigurationService();

    QCoro::Task<void> prepare(std::shared_ptr<PinHistoryBinding> history,
        core::SecretBytes localKey, core::SecretBytes pin, std::string purpose,
        std::int64_t expectedRevision, PinAuthority authority,
        std::optional<core::SecretBytes> panicPin);
    // `held`: the transition locks the caller already holds (a change that runs inside one).
    QCoro::Task<void> activate(PinAuthority authority, PinTransitionToken held = {});
    // Stops and forgets everything, then waits for a running operation to end.
    QCoro::Task<void> cancel();

    bool prepared() const { return m_ticket.has_value(); }
    bool activationSent() const { return m_activationSent; }
    const std::optional<PinConfigurationTicket> &ticket() const { return m_ticket; }

private:
    struct Run;
    explicit PinConfigurationService(Parts parts);
    void check(std::uint64_t number) const;
    void cancelNow();
    void clearPrepared();
    QCoro::Task<void> runPrepare(std::shared_ptr<Run> run, std::uint64_t number);
    QCoro::Task<void> runActivate(
        std::uint64_t number, std::shared_ptr<PinAuthority> authority, PinTransitionToken held);

    Parts m_parts;
    std::optional<PinConfigurationTicket> m_ticket;
    std::optional<core::SecretBytes> m_confirmation;
    std::shared_ptr<core::session::Completion> m_running;
    std::uint64_t m_number = 0;
    bool m_activationSent = false;
    std::vector<std::shared_ptr<core::SecretBytes>> m_secrets;
    std::function<void()> m_wipe;
    std::function<void()> m_barrierRelease;
};

} // namespace pin
