#pragma once

// Serialises, per account and device, the operations that move a device between PIN states.
// Coroutines here carry no ambient context, so re-entry is explicit: an action receives a token
// naming the locks it holds and passes it to nested calls; a nested call on a key the token holds
// (while its holder still runs) runs at once, every other call queues first-come first-served.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace pin {

class PinTransitionToken
{
public:
    bool holds(const std::string &key) const;

private:
    friend class PinTransitionLock;
    std::map<std::string, std::shared_ptr<bool>> m_leases;
};

class PinTransitionLock
{
public:
    using Action = std::function<QCoro::Task<void>(PinTransitionToken)>;

    static QCoro::Task<void> run(
        std::string accountId, std::string deviceId, PinTransitionToken token, Action action);

    template <class T>
    static QCoro::Task<T> run(std::string accountId, std::string deviceId, PinTransitionToken token,
        std::function<QCoro::Task<T>(PinTransitionToken)> action)
    {
        auto result = std::make_shared<std::optional<T>>();
        const Action body
            = [action = std::move(action), result](PinTransitionToken held) -> QCoro::Task<void> {
            auto value = co_await action(std::move(held));
            result->emplace(std::move(value));
        };
        co_await run(std::move(accountId), std::move(deviceId), std::move(token), body);
        co_return std::move(**result);
    }
};

} // namespace pin
