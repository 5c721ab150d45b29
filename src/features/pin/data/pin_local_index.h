#pragma once

// Remembers, per account, every device/revision scope under which PIN-scoped keychain items
// were written, so that the account's clean-up finds and deletes all of them and superseded
// revisions can be pruned. One keychain item per account; all operations of one account run one
// after another process-wide.

#include "features/pin/domain/pin_identity.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace core {
class KeyValueStore;
}

namespace pin {

class PinLocalIndex
{
public:
    PinLocalIndex(std::string accountId, std::shared_ptr<core::KeyValueStore> store);

    static std::string key(const std::string &accountId);

    QCoro::Task<void> remember(PinEnvelopeIdentity identity);
    QCoro::Task<void> pruneOlder(PinEnvelopeIdentity identity);
    QCoro::Task<void> clear(std::optional<PinEnvelopeIdentity> identity, bool preservePin);

    // The stored entries, validated; throws std::logic_error "Invalid local cleanup index", or
    // core::FormatError for text that is not JSON at all.
    QCoro::Task<std::vector<std::string>> entries();

private:
    QCoro::Task<void> serialised(std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> doRemember(PinEnvelopeIdentity identity);
    QCoro::Task<void> doPrune(PinEnvelopeIdentity identity);
    QCoro::Task<void> doClear(std::optional<PinEnvelopeIdentity> identity, bool preservePin);
    QCoro::Task<void> write(std::vector<std::string> entries);
    QCoro::Task<void> deleteVerified(std::string key);

    std::string m_accountId;
    std::shared_ptr<core::KeyValueStore> m_store;
};

} // namespace pin
