#pragma once

#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace contact_requests {

// What the request-key store needs of the account's encrypted chat vault: string keys with JSON
// texts, each access inside one serialized transaction. The chat engine's vault serves it.
class RequestVaultTransaction
{
public:
    virtual ~RequestVaultTransaction() = default;
    virtual std::optional<std::string> read(const std::string &key) = 0;
    virtual void write(const std::string &key, const std::string &jsonText) = 0;
};

class RequestVault
{
public:
    virtual ~RequestVault() = default;
    // Runs `body` alone; a failure it throws ends the transaction and reaches the caller.
    virtual QCoro::Task<void> transaction(std::function<void(RequestVaultTransaction &)> body) = 0;
};

} // namespace contact_requests
