#pragma once

// The state holders of the encrypted history: the history gateway of the active account, its
// history key store, and the open history key. Both key holders are asynchronous (watchers see
// loading, a value or a failure) and live until they are rebuilt or invalidated.

#include "core/state/provider.h"
#include "features/history/application/async_holder.h"

#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class HttpClient;
namespace state {
class Container;
}
} // namespace core

namespace history {

class HistoryGateway;
class HistoryKeys;
class HistoryKey;

using HistoryKeysHolder = AsyncHolder<HistoryKeys>;
using HistoryKeyHolder = AsyncHolder<HistoryKey>;

// The gateway with the active account's device secret and its PIN session's credentials;
// fails with "Сначала завершите регистрацию." without an active account.
extern const core::state::Provider<HistoryGateway> historyGatewayProvider;
extern const core::state::Provider<HistoryKeysHolder> historyKeysProvider;
// The open key, owned by the holder and disposed when it goes.
extern const core::state::Provider<HistoryKeyHolder> historyKeyProvider;

// Where unlock failures that are not the history's own go (diagnostics, stage historyUnlock).
using HistoryFailureReporter = std::function<void(std::exception_ptr)>;
extern const core::state::Provider<HistoryFailureReporter> historyFailureReporterProvider;

// The new-history check: lists the account's devices; yes when this device is the only one.
// Fills in the history's steps of the local data clean-up: filing the new-history request under
// the PIN protocol, and loading the history key anew afterwards.
void installHistoryCleanupSteps(core::state::Container &container);

std::function<QCoro::Task<std::optional<bool>>()> soleDeviceCheck(
    std::shared_ptr<core::HttpClient> client, std::string deviceSecret);

} // namespace history
