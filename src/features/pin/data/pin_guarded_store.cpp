/*
 * Forwards each access to the inner store between two runs of the check; since the check returns
 * nothing, it can refuse only by throwing, and a throw from the first run keeps the inner store
 * untouched.
 */
#include "features/pin/data/pin_guarded_store.h"

namespace pin {

PinGuardedStore::PinGuardedStore(
    std::shared_ptr<core::KeyValueStore> inner, std::function<void()> check)
    : m_inner(std::move(inner))
    , m_check(std::move(check))
{ }

QCoro::Task<std::optional<std::string>> PinGuardedStore::read(std::string key)
{
    m_check();
    auto value = co_await m_inner->read(std::move(key));
    m_check();
    co_return value;
}

QCoro::Task<void> PinGuardedStore::write(std::string key, std::string value)
{
    m_check();
    co_await m_inner->write(std::move(key), std::move(value));
    m_check();
}

QCoro::Task<void> PinGuardedStore::remove(std::string key)
{
    m_check();
    co_await m_inner->remove(std::move(key));
    m_check();
}

} // namespace pin
