/*
 * Works through one fixed order: open the history, make the envelope of this identity active,
 * remove the retired keys one by one, then prune the index. Deletion comes last, so a failure in
 * the history or the promotion leaves the old records in the store.
 */
#include "features/pin/application/pin_protocol_recovery.h"

#include "core/session/pin_protocol_failure.h"
#include "core/storage/key_value_store.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_local_index.h"

#include <vector>

namespace pin {

PinProtocolRecovery::PinProtocolRecovery(
    std::shared_ptr<core::KeyValueStore> store, PinHistoryOpener openHistory)
    : m_store(std::move(store))
    , m_openHistory(std::move(openHistory))
{ }

QCoro::Task<void> PinProtocolRecovery::complete(PinEnvelopeIdentity identity,
    core::SecretBytes localKey, PinProtocolAccess access, std::function<void()> check) const
{
    const PinEnvelopeStore envelopes(m_store, identity.accountId, identity.deviceId);
    check();
    if (m_openHistory) {
        // A catch handler may not contain co_await, so the failure is kept here and the envelope
        // is looked up once the handler has ended.
        std::exception_ptr destroyed;
        try {
            co_await m_openHistory(identity, localKey.copy(), access.copy());
        } catch (const history::HistoryFailure &failure) {
            if (!failure.destroyed())
                throw;
            destroyed = std::current_exception();
        }
        check();
        // A history destroyed on the server does not stop a device whose envelope is in place.
        if (destroyed) {
            const auto active = co_await envelopes.readActive(identity);
            check();
            // With an active envelope the recovery ends here, and nothing is promoted or deleted.
            // Without one the kept failure reaches the caller.
            if (active)
                co_return;
            std::rethrow_exception(destroyed);
        }
    }
    co_await envelopes.promote(identity);
    check();
    const auto &account = identity.accountId;
    const auto device = account + "." + identity.deviceId;
    const std::vector<std::string> retired {
        "zemaro.pin.local.v1." + account,
        "zemaro.pin.attempts.v1." + account,
        "zemaro.pin.transition.v1." + device,
        "zemaro.pin.unprotected.v1." + device,
        "zemaro.pin.unprotected.v1." + device + ".staged",
        "zemaro.history.wrapped.v1." + account,
        "zemaro.history.wrapped.v2." + account,
        "zemaro.history.wrapped.v3." + account,
    };
    for (const auto &key : retired) {
        co_await m_store->remove(key);
        check();
        // Each key is read back after its removal. One that is still there stops the recovery
        // before the later keys and the index are touched.
        const auto left = co_await m_store->read(key);
        check();
        if (left)
            throw core::session::PinProtocolFailure(
                "recoveryIncomplete", "Не удалось завершить перенос защиты PIN.");
    }
    PinLocalIndex index(account, m_store);
    co_await index.pruneOlder(identity);
    check();
}

} // namespace pin
