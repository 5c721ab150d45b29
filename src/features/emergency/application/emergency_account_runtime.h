#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace core {
class KeyValueStore;
namespace session {
class Completion;
class PinOperationBarrier;
} // namespace session
} // namespace core
namespace history {
class HistoryKey;
}
namespace pin {
class PinSession;
}

namespace emergency {

class EmergencyAccountStoreGateway;
class EmergencyAccountSynchronizer;
class EmergencyKeysGateway;

// Keeps an unlocked account able to receive alerts without anyone asking: runs the contact
// preparation and then synchronises the local stores with the shared account store, every 300
// seconds, sooner after failures (5, 10 … 60 seconds), and at once on refresh. Failures never
// leave it; it closes itself once the session, the history key or the account's generation it
// started with is gone.
class EmergencyAccountRuntime : public std::enable_shared_from_this<EmergencyAccountRuntime>
{
public:
    using Current = std::function<bool()>;
    using Prepare = std::function<QCoro::Task<void>()>;
    static constexpr int kMaxFailures = 12;
    static constexpr int kMaxPasses = 2;
    static constexpr std::chrono::seconds kPeriod {300};

    EmergencyAccountRuntime(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::shared_ptr<history::HistoryKey> historyKey, std::shared_ptr<EmergencyKeysGateway> keys,
        std::shared_ptr<EmergencyAccountStoreGateway> accountStore, Current current,
        Prepare prepare);
    ~EmergencyAccountRuntime();
    EmergencyAccountRuntime(const EmergencyAccountRuntime &) = delete;
    EmergencyAccountRuntime &operator=(const EmergencyAccountRuntime &) = delete;

    // Runs a drain now, or asks the running one for one more pass; completes when that drain
    // has ended. A runtime no longer valid closes instead.
    QCoro::Task<void> refresh();
    void close();
    bool closed() const { return m_closed; }
    bool valid() const;
    int failures() const { return m_failures; }
    int passes() const { return m_passes; }
    // The wait before the next drain; none while no timer runs.
    std::optional<std::chrono::seconds> scheduled() const;
    // The wait after `failures` failed drains in a row (none: the regular period).
    static std::chrono::seconds waitAfter(int failures);

private:
    QCoro::Task<void> drain(std::shared_ptr<core::session::Completion> done);
    // One pass; true when it failed.
    QCoro::Task<bool> pass();
    QCoro::Task<void> synchronize(std::shared_ptr<bool> stopped);

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    std::shared_ptr<history::HistoryKey> m_historyKey;
    Current m_current;
    Prepare m_prepare;
    std::string m_accountId;
    std::uint64_t m_generation;
    std::shared_ptr<EmergencyAccountSynchronizer> m_synchronizer;
    std::function<void()> m_release;
    bool m_closed = false;
    bool m_rerun = false;
    int m_failures = 0;
    int m_passes = 0;
    std::shared_ptr<core::session::Completion> m_running;
    QTimer m_timer;
};

} // namespace emergency
