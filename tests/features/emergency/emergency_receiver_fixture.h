#pragma once

// The receiving side of one account over the engines fixture: a pre-key endpoint kept in memory
// that a test scripts (stock, failures, hooks), a pool that also lets a test rewrite the
// committed receiver state, and a reader of the state the server holds.

#include "emergency_engines_fixture.h"
#include "features/emergency/application/emergency_receiver_pool.h"
#include "features/emergency/data/emergency_pre_keys_gateway.h"
#include "features/emergency/domain/emergency_receiver_state.h"

#include <map>
#include <nlohmann/json.hpp>

namespace emergency::testing {

using Json = nlohmann::json;

class FakePreKeys final : public EmergencyPreKeysGateway
{
public:
    QCoro::Task<> publish(std::int64_t keyVersion, std::int64_t storeVersion,
        std::vector<EmergencyPublicPreKey> keys) override
    {
        batches.push_back(keys.size());
        if (onPublish)
            co_await onPublish();
        if (failPublish)
            throw EmergencyAccountStoreFailure("Нет связи с сервером.");
        storeVersions.push_back(storeVersion);
        version = keyVersion;
        for (const auto &key : keys)
            pool[key.keyId] = key.bundle;
    }
    QCoro::Task<EmergencyPreKeyReadiness> readiness(std::string) override
    {
        ++readinessAsked;
        if (onReadiness)
            co_await onReadiness();
        EmergencyPreKeyReadiness answer;
        answer.keyVersion = reportVersion.value_or(version);
        answer.availableKeys = reportAvailable.value_or(std::int64_t(pool.size()));
        co_return answer;
    }

    std::int64_t version = 1;
    std::map<std::int64_t, Json> pool;
    std::vector<std::size_t> batches;
    std::vector<std::int64_t> storeVersions;
    int readinessAsked = 0;
    bool failPublish = false;
    std::optional<std::int64_t> reportVersion;
    std::optional<std::int64_t> reportAvailable;
    std::function<QCoro::Task<void>()> onPublish;
    std::function<QCoro::Task<void>()> onReadiness;
};

// A pool whose committed state a test may edit, through the same load and commit as every pass.
class ProbePool final : public EmergencyReceiverPool
{
public:
    using EmergencyReceiverPool::EmergencyReceiverPool;

    QCoro::Task<void> edit(std::function<void(Json &)> change)
    {
        std::function<QCoro::Task<void>()> operation = [this, change] { return runEdit(change); };
        auto step = run(std::move(operation));
        co_await std::move(step);
    }

private:
    QCoro::Task<void> runEdit(std::function<void(Json &)> change)
    {
        auto step1 = load();
        const auto loaded = co_await std::move(step1);
        const auto state = std::make_shared<Json>(receiverState(loaded));
        change(*state);
        auto step2 = commit(loaded, state);
        co_await std::move(step2);
        discard(loaded.snapshot);
    }
};

struct Receiver
{
    explicit Receiver(
        AccountServer &server, const std::string &device = kDevice, std::int64_t generation = 3)
        : device(server, device, generation)
    { }

    std::shared_ptr<ProbePool> pool()
    {
        return std::make_shared<ProbePool>(device.keychain, device.barrier, device.session,
            device.historyKey, device.server.keys, device.server.store, preKeys, device.owner);
    }

    // The receiver state of the copy the server holds (empty object when it holds none).
    Json held()
    {
        const auto snapshots = *testing_support::settle(EmergencyAccountSnapshot::create()).value;
        const std::function<bool()> always = [] { return true; };
        const auto &copy = *device.server.store->held;
        const auto opened = snapshots->open(copy.ciphertext, always, *device.historyKey,
            device.ownDeclaration().rootPublicKey, device.session, copy.version);
        const auto bytes = opened->receiverState();
        opened->dispose();
        if (bytes.size() == 0)
            return Json::object();
        return Json::parse(bytes.view().begin(), bytes.view().end());
    }

    Device device;
    std::shared_ptr<FakePreKeys> preKeys = std::make_shared<FakePreKeys>();
};

} // namespace emergency::testing
