#pragma once

// The call history client of one chat service: the generated call operations with the device's
// bearer credential and at most one PIN credential, every answer checked, every failure a
// ChatFailure. A refusal that says the PIN session is over locks it.

#include "features/chats/data/call_history_gateway.h"

#include <functional>
#include <memory>

namespace api {
class CallsApi;
}
namespace core {
class HttpClient;
class HttpHeaders;
class SecretBytes;
} // namespace core

namespace calls {

class CallHistoryApi final : public chats::CallHistoryGateway
{
public:
    // A hostile server's answer is refused past these: the stand-in pages 20 calls, and a
    // summary per contact is at most one per contact.
    static constexpr std::size_t kMaxPageCalls = 500;
    static constexpr std::size_t kMaxSummaries = 1000;

    // The PIN copies belong to the PIN lock, which wipes them when its session ends.
    struct PinAccess
    {
        std::shared_ptr<const core::SecretBytes> pinProof;
        std::shared_ptr<const core::SecretBytes> pinGrant;
        // Whether the session's lease is present and still valid.
        std::function<bool()> pinGrantValid;
        // Locks the PIN session the chat service was built with, on the next turn.
        std::function<void()> lock;
    };

    CallHistoryApi(
        std::shared_ptr<core::HttpClient> client, std::string deviceSecret, PinAccess pin = {});
    ~CallHistoryApi() override;

    QCoro::Task<chats::CallHistoryPage> page(std::string peerId, std::int64_t before) override;
    QCoro::Task<std::vector<chats::CallHistoryMetadata>> metadata() override;
    QCoro::Task<void> markRead(std::string peerId, std::int64_t throughId) override;

private:
    core::HttpHeaders headers() const;
    template <class R> QCoro::Task<R> call(QCoro::Task<R> task);

    std::shared_ptr<api::CallsApi> m_api;
    std::string m_deviceSecret;
    PinAccess m_pin;
};

} // namespace calls
