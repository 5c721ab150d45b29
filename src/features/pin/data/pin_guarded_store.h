#pragma once

#include "core/storage/key_value_store.h"

#include <functional>
#include <memory>

namespace pin {

// A key-value store that runs the caller's check before and after every access, so that a
// cancelled PIN operation stops at its next keychain access. A read whose second check fails
// yields the failure, not the value; writes and removals are not undone.
class PinGuardedStore final : public core::KeyValueStore
{
public:
    PinGuardedStore(std::shared_ptr<core::KeyValueStore> inner, std::function<void()> check);

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> remove(std::string key) override;

private:
    std::shared_ptr<core::KeyValueStore> m_inner;
    std::function<void()> m_check;
};

} // namespace pin
