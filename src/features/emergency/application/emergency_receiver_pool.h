#pragma once

#include "features/emergency/domain/emergency_account_store_copy.h"
#include "features/emergency/domain/emergency_alert.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>

namespace core {
class KeyValueStore;
namespace session {
class PinOperationBarrier;
}
} // namespace core
namespace history {
class HistoryKey;
}
namespace pin {
class PinSession;
}

namespace emergency {

class EmergencyAccountSnapshot;
class EmergencyAlertOpener;
class EmergencyInboxGateway;
class EmergencyAccountStoreGateway;
class EmergencyKeysGateway;
class EmergencyPreKeysGateway;
class VerifiedEmergencyAccountSnapshot;

// The account's receiving side as one Signal recipient shared by all its devices: owns the
// receiver state inside the shared account store, keeps at least 32 unconsumed pre-keys of the
// active recipient key version on the server, and offers the load and commit steps with which
// alerts are received and deleted. One operation at a time, each inside the account's operation
// barrier; a commit that loses the race to another device or pool redoes the whole pass.
class EmergencyReceiverPool : public std::enable_shared_from_this<EmergencyReceiverPool>
{
public:
    using Current = std::function<bool()>;
    using Json = nlohmann::json;
    static constexpr int kMaxPasses = 8;
    static constexpr std::int64_t kStock = 32;
    static constexpr std::size_t kMaxPublish = 128;

    EmergencyReceiverPool(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::shared_ptr<history::HistoryKey> historyKey, std::shared_ptr<EmergencyKeysGateway> keys,
        std::shared_ptr<EmergencyAccountStoreGateway> accountStore,
        std::shared_ptr<EmergencyPreKeysGateway> preKeys, Current current);
    ~EmergencyReceiverPool();
    EmergencyReceiverPool(const EmergencyReceiverPool &) = delete;
    EmergencyReceiverPool &operator=(const EmergencyReceiverPool &) = delete;

    // Brings the server's stock of the active version to at least 32.
    QCoro::Task<void> prepare();
    // Walks the inbox from the committed cursor, opens every new alert of a pinned sender into
    // the shared state, acknowledges it and carries out pending deletions.
    QCoro::Task<EmergencyReceiveResult> receive(std::shared_ptr<EmergencyInboxGateway> inbox);
    // Deletes an alert on every device of the account and then on the server.
    QCoro::Task<EmergencyAlertList> remove(
        std::string alertId, std::shared_ptr<EmergencyInboxGateway> inbox);
    // The opened alerts of a state, earliest first. Throws the receiver state's format error.
    static EmergencyAlertList alerts(const Json &state);
    void close();
    bool closed() const { return m_closed; }
    bool current() const;
    // Alerts whose server deletion was answered "not found".
    const std::set<std::string> &gone() const { return m_gone; }

    // One loaded pass: the server copy and its opened content.
    struct Loaded
    {
        EmergencyAccountStoreCopy copy;
        std::shared_ptr<VerifiedEmergencyAccountSnapshot> snapshot;
    };

protected:
    // The operation routine: check, one operation at a time, inside the barrier.
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> operation);
    void check();
    QCoro::Task<Loaded> load();
    Json receiverState(const Loaded &loaded) const;
    // Prunes the state to its budget, seals it as the next version and puts it.
    QCoro::Task<void> commit(Loaded loaded, std::shared_ptr<Json> state);
    void discard(const std::shared_ptr<VerifiedEmergencyAccountSnapshot> &snapshot);
    Current storeCurrent() const;

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    std::shared_ptr<history::HistoryKey> m_historyKey;
    std::shared_ptr<EmergencyKeysGateway> m_keys;
    std::shared_ptr<EmergencyAccountStoreGateway> m_accountStore;
    std::shared_ptr<EmergencyPreKeysGateway> m_preKeys;
    std::set<std::string> m_gone;

private:
    QCoro::Task<void> runPrepare();
    // True when the stock is complete.
    QCoro::Task<bool> preparePass(Loaded loaded);
    QCoro::Task<void> runReceive(std::shared_ptr<EmergencyInboxGateway> inbox,
        std::shared_ptr<std::optional<EmergencyReceiveResult>> out);
    QCoro::Task<void> receivePass(Loaded loaded, std::shared_ptr<EmergencyInboxGateway> inbox,
        std::shared_ptr<std::optional<EmergencyReceiveResult>> out);
    QCoro::Task<void> runRemove(std::string alertId, std::shared_ptr<EmergencyInboxGateway> inbox,
        std::shared_ptr<std::optional<EmergencyAlertList>> out);
    QCoro::Task<void> removePass(
        Loaded loaded, std::string alertId, std::shared_ptr<std::optional<EmergencyAlertList>> out);
    // Acknowledgements and server deletions; failures of the inbox only leave work pending.
    Json open(const EmergencyInboxItem &item, const struct PinnedEmergencyIdentity &sender,
        Json &state) const;
    QCoro::Task<void> settleServer(std::shared_ptr<EmergencyInboxGateway> inbox,
        std::vector<std::string> saved, std::vector<std::string> deleting);

    Current m_current;
    std::string m_accountId;
    std::uint64_t m_generation;
    std::function<void()> m_release;
    bool m_closed = false;
    bool m_running = false;
    std::set<std::shared_ptr<VerifiedEmergencyAccountSnapshot>> m_opened;
    std::shared_ptr<EmergencyAccountSnapshot> m_snapshots;
    std::shared_ptr<EmergencyAlertOpener> m_opener;
};

} // namespace emergency
