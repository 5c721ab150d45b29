#pragma once

#include <functional>
#include <memory>
#include <string>

namespace core::state {

class Ref;

// A named, lazily created state holder. Providers are declared once (usually as `inline const`
// globals) and identified by address; the value lives in a Container, not in the provider.
class ProviderBase
{
public:
    ProviderBase(std::string name, bool keepAlive)
        : m_name(std::move(name))
        , m_keepAlive(keepAlive)
    { }
    virtual ~ProviderBase() = default;
    ProviderBase(const ProviderBase &) = delete;
    ProviderBase &operator=(const ProviderBase &) = delete;

    const std::string &name() const { return m_name; }
    // Kept after its last watcher leaves (process-wide services such as the HTTP client).
    bool keepAlive() const { return m_keepAlive; }

private:
    friend class Container;
    virtual std::shared_ptr<void> create(Ref &ref) const = 0;
    // The container that held `value` is going: a value that has waiters ends their waits.
    virtual void close(const std::shared_ptr<void> &value) const = 0;

    std::string m_name;
    bool m_keepAlive;
};

template <typename T> class Provider final : public ProviderBase
{
public:
    using Factory = std::function<std::shared_ptr<T>(Ref &)>;

    Provider(std::string name, Factory factory, bool keepAlive = false)
        : ProviderBase(std::move(name), keepAlive)
        , m_factory(std::move(factory))
    { }

private:
    std::shared_ptr<void> create(Ref &ref) const override { return m_factory(ref); }
    void close(const std::shared_ptr<void> &value) const override
    {
        if constexpr (requires(T & held) { held.containerClosed(); }) {
            if (value)
                static_cast<T *>(value.get())->containerClosed();
        }
    }
    Factory m_factory;
};

} // namespace core::state
