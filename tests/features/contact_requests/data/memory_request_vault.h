#pragma once

// The request-key store's vault in memory, one transaction at a time, with a write that can be
// lost to show the read-back.

#include "features/contact_requests/data/request_vault.h"

#include <map>

namespace contact_requests::test {

class MemoryRequestVault final : public RequestVault, private RequestVaultTransaction
{
public:
    QCoro::Task<void> transaction(std::function<void(RequestVaultTransaction &)> body) override
    {
        body(*this);
        co_return;
    }

    std::optional<std::string> read(const std::string &key) override
    {
        const auto found = entries.find(key);
        return found == entries.end() ? std::nullopt : std::optional(found->second);
    }
    void write(const std::string &key, const std::string &jsonText) override
    {
        if (loseWrites > 0) {
            --loseWrites;
            return;
        }
        entries[key] = jsonText;
    }

    std::map<std::string, std::string> entries;
    int loseWrites = 0;
};

} // namespace contact_requests::test
