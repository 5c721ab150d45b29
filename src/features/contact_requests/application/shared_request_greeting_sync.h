#pragma once

#include "features/contact_requests/application/request_greeting_sync.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace contact_requests {

class ContactRequestsGateway;
class RequestGreetingStore;
class RequestKeySeal;
class RequestKeySharing;
struct SharedKeyState;
template <class T> struct SharedRun;

// The account's request keys shared between its devices as one sealed record in the history.
// Every change reads the server's record, imports it, changes the local record and writes the
// result back at the revision it read; a device that lost the race imports the winner's record
// and redoes its change. Operations run one after another in call order.
class SharedRequestGreetingSync final : public RequestGreetingSync
{
public:
    static constexpr int kTries = 5;
    static constexpr std::size_t kMaxSealedBytes = 262144;

    SharedRequestGreetingSync(std::shared_ptr<RequestGreetingStore> store, std::string accountId,
        std::shared_ptr<RequestKeySharing> sharing,
        std::shared_ptr<ContactRequestsGateway> gateway);
    ~SharedRequestGreetingSync() override;

    QCoro::Task<void> synchronize() override;
    QCoro::Task<RequestKeyPublication> prepare(bool rotate) override;
    QCoro::Task<void> published(std::string keyId) override;
    QCoro::Task<void> revokeCurrent() override;

private:
    using Change = std::function<QCoro::Task<void>()>;
    using Json = nlohmann::ordered_json;

    // Waits for the operations called earlier; the returned run is finished by the caller.
    QCoro::Task<std::shared_ptr<SharedRun<bool>>> enter();
    void leave(const std::shared_ptr<SharedRun<bool>> &run);

    QCoro::Task<void> update(Change change);
    QCoro::Task<void> resumeRevocation();
    Json decode(RequestKeySeal &seal, const SharedKeyState &state) const;

    std::shared_ptr<RequestGreetingStore> m_store;
    std::string m_accountId;
    std::shared_ptr<RequestKeySharing> m_sharing;
    std::shared_ptr<ContactRequestsGateway> m_gateway;
    std::shared_ptr<SharedRun<bool>> m_last; // the latest operation called
};

} // namespace contact_requests
