#pragma once

// What the private and the trust store share: one keychain entry per account and device, sealed
// under a key derived from the PIN session's local key for every operation; the validity check
// run before and after every awaited step; operations that run inside the account's PIN
// operation barrier and one after another per entry across the whole process.

#include "core/crypto/secret_bytes.h"
#include "core/session/account_cleanup_steps.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <span>
#include <string>

namespace core {
class KeyValueStore;
namespace session {
class PinOperationBarrier;
}
} // namespace core

namespace emergency {

class EmergencyRecordSlot
{
public:
    using LocalKey = std::function<std::span<const std::uint8_t>()>;
    using Validity = std::function<bool()>;
    using Fail = std::function<void()>; // throws the store's own failure

    EmergencyRecordSlot(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, core::session::PinEnvelopeIdentity identity,
        std::string prefix, std::string contextLabel, LocalKey localKey, Validity validity,
        Fail fail);
    ~EmergencyRecordSlot();
    EmergencyRecordSlot(const EmergencyRecordSlot &) = delete;
    EmergencyRecordSlot &operator=(const EmergencyRecordSlot &) = delete;

    const std::string &entryName() const { return m_entryName; }
    const std::string &context() const { return m_context; }
    const core::session::PinEnvelopeIdentity &identity() const { return m_identity; }
    const std::shared_ptr<core::KeyValueStore> &keychain() const { return m_keychain; }
    bool closed() const { return m_closed; }

    // Registers `close` with the barrier for the account; released once by close().
    void own(std::function<void()> close);
    void close();

    // Throws the store's failure (closing first) unless the store is still valid.
    void check();
    // Validity check; barrier operation with close() as its cancel; wait for the entry's queue;
    // then `body` with the store key, derived afresh and wiped afterwards.
    // The key lives until the body's task completes.
    using Body = std::function<QCoro::Task<void>(const core::SecretBytes &key)>;
    QCoro::Task<void> serial(Body body);

    // Reading, writing and reading back, each followed by the validity check.
    QCoro::Task<std::optional<std::string>> read();
    QCoro::Task<void> write(std::string text);

    std::string seal(const core::SecretBytes &key, std::span<const std::uint8_t> plaintext) const;
    // The plaintext, or none when the text is not canonical Base64 of at least `minBytes`
    // and at most `maxBytes` or does not open.
    std::optional<core::SecretBytes> open(const core::SecretBytes &key, const std::string &text,
        std::size_t minBytes, std::size_t maxBytes) const;

    static std::string entryName(
        const std::string &prefix, const std::string &accountId, const std::string &deviceId);

private:
    QCoro::Task<void> runQueued(Body body);

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    core::session::PinEnvelopeIdentity m_identity;
    std::string m_entryName;
    std::string m_context;
    LocalKey m_localKey;
    Validity m_validity;
    Fail m_fail;
    std::uint64_t m_generation;
    std::function<void()> m_release;
    std::function<void()> m_onClose;
    bool m_closed = false;
};

} // namespace emergency
