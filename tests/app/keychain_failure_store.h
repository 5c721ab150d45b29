#pragma once

// A keychain that answers every call with one status, as the Secret Service does when it is
// missing, locked or broken.

#include "core/storage/key_value_store.h"
#include "core/storage/keychain_failure.h"

namespace app_testing {

class FailingKeychain final : public core::KeyValueStore
{
public:
    explicit FailingKeychain(int status)
        : m_status(status)
    { }
    QCoro::Task<std::optional<std::string>> read(std::string) override
    {
        throw core::KeychainFailure(m_status, "scripted");
        co_return std::nullopt;
    }
    QCoro::Task<void> write(std::string, std::string) override
    {
        throw core::KeychainFailure(m_status, "scripted");
        co_return;
    }
    QCoro::Task<void> remove(std::string) override
    {
        throw core::KeychainFailure(m_status, "scripted");
        co_return;
    }

private:
    int m_status;
};

} // namespace app_testing
