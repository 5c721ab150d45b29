#pragma once

// The app's history client: the generated api::HistoryApi with the device's bearer credential and
// at most one PIN credential on every request, every answer checked, and every refusal and
// transport failure turned into a HistoryFailure.

#include "features/history/data/history_gateway.h"

#include <functional>
#include <memory>

namespace api {
class HistoryApi;
}
namespace core {
class HttpClient;
class HttpHeaders;
} // namespace core

namespace history {

class HistoryApi final : public HistoryGateway
{
public:
    // The PIN buffers belong to whoever built the gateway and may be wiped at any time; a wiped
    // buffer means the session behind the gateway is over.
    struct PinCredentials
    {
        std::shared_ptr<const core::SecretBytes> pinProof;
        std::shared_ptr<const core::SecretBytes> pinGrant;
        std::function<bool()> pinGrantValid;
        std::function<void()> onPinChanged;
    };

    HistoryApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        PinCredentials pin = {});
    ~HistoryApi() override;

    QCoro::Task<std::optional<ChatStateWire>> state(std::string peerId) override;
    QCoro::Task<ChatStateWire> putState(std::string peerId, std::int64_t keyGeneration,
        std::int64_t expectedRevision, std::string ciphertext) override;
    QCoro::Task<ChatStatesPageWire> states(std::int64_t after) override;
    QCoro::Task<HistoryDeletionPage> deletions(std::int64_t after) override;
    QCoro::Task<std::optional<HistoryShare>> key() override;
    QCoro::Task<HistoryShare> createKey() override;
    QCoro::Task<void> destroy() override;
    QCoro::Task<std::optional<HistoryRecordWire>> get(std::string recordId) override;
    QCoro::Task<HistoryRecordWire> put(std::string recordId, std::string peerId,
        std::int64_t keyGeneration, std::int64_t expectedRevision, std::string ciphertext,
        std::optional<std::string> photoId) override;
    QCoro::Task<void> remove(std::string recordId) override;
    QCoro::Task<HistoryPageWire> changes(std::int64_t after, std::string peerId) override;
    QCoro::Task<HistoryPageWire> chat(std::string peerId, std::int64_t before) override;

private:
    core::HttpHeaders headers() const;
    bool hasGrant() const { return m_pin.pinGrant != nullptr; }

    std::shared_ptr<api::HistoryApi> m_api;
    std::string m_deviceSecret;
    PinCredentials m_pin;
};

} // namespace history
