#pragma once

#include "core/state/provider.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace core::state {

class Container;

// The failure of a wait on a holder whose container was closed meanwhile, and of a read of a
// closed container.
class ContainerClosed : public std::runtime_error
{
public:
    ContainerClosed()
        : std::runtime_error("state container closed")
    { }
};

// Handed to a provider's factory: watch other holders (and be rebuilt when they change), read
// them once, and register clean-up for when this value is disposed or rebuilt.
class Ref
{
public:
    template <typename T> std::shared_ptr<T> watch(const Provider<T> &provider);
    template <typename T> std::shared_ptr<T> read(const Provider<T> &provider);
    void onDispose(std::function<void()> callback);
    // The holder's value changed in place (a controller's state): tell watchers and listeners.
    void notifyChanged();
    Container &container() { return m_container; }

private:
    friend class Container;
    Ref(Container &container, const ProviderBase &self)
        : m_container(container)
        , m_self(self)
    { }
    Container &m_container;
    const ProviderBase &m_self;
};

// Ends a listen() when destroyed; the holder is disposed once nothing watches it.
class Subscription
{
public:
    Subscription() = default;
    Subscription(Subscription &&other) noexcept;
    Subscription &operator=(Subscription &&other) noexcept;
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { cancel(); }
    void cancel();

private:
    friend class Container;
    Subscription(std::weak_ptr<bool> alive, Container *container, const ProviderBase *provider,
        std::uint64_t id)
        : m_alive(std::move(alive))
        , m_container(container)
        , m_provider(provider)
        , m_id(id)
    { }
    std::weak_ptr<bool> m_alive;
    Container *m_container = nullptr;
    const ProviderBase *m_provider = nullptr;
    std::uint64_t m_id = 0;
};

// The scope that owns holder values. The application has one root container; tests make their
// own and override holders before first use. Single-threaded: everything runs on the main loop.
class Container
{
public:
    Container();
    ~Container();
    Container(const Container &) = delete;
    Container &operator=(const Container &) = delete;

    // Runs every holder's clean-up and ends the waits on them, as destruction does, but leaves
    // the object and its values in place: the program's root container closes while the
    // application object and its screens still exist. Afterwards what was built can still be
    // read, nothing is built anew (ContainerClosed) and changes are ignored.
    void close();
    bool closed() const { return m_closed; }

    template <typename T> std::shared_ptr<T> read(const Provider<T> &provider)
    {
        return std::static_pointer_cast<T>(valueOf(provider));
    }

    // Calls `onChange` with the new value whenever the holder is rebuilt or notifies a change.
    template <typename T>
    Subscription listen(
        const Provider<T> &provider, std::function<void(std::shared_ptr<T>)> onChange)
    {
        return addListener(
            provider, [onChange = std::move(onChange)](const std::shared_ptr<void> &value) {
                onChange(std::static_pointer_cast<T>(value));
            });
    }

    // Replaces a holder's factory in this container (tests, fixed start-up values). Must come
    // before the holder is first used.
    template <typename T>
    void overrideWith(const Provider<T> &provider, typename Provider<T>::Factory factory)
    {
        setOverride(provider, [factory = std::move(factory)](Ref &ref) -> std::shared_ptr<void> {
            return factory(ref);
        });
    }
    template <typename T>
    void overrideWithValue(const Provider<T> &provider, std::shared_ptr<T> value)
    {
        overrideWith(provider, [value](Ref &) { return value; });
    }

    // Drops the current value; it is rebuilt on next use (at once when someone listens).
    void invalidate(const ProviderBase &provider);
    // The value changed in place: rebuild dependents and call listeners.
    void notifyChanged(const ProviderBase &provider);
    bool exists(const ProviderBase &provider) const { return m_elements.count(&provider) > 0; }
    // Expires when the container is destroyed: a wait that outlives it must not touch it.
    std::weak_ptr<bool> lifetime() const { return m_alive; }

private:
    friend class Ref;
    friend class Subscription;
    using Listener = std::function<void(const std::shared_ptr<void> &)>;
    using Factory = std::function<std::shared_ptr<void>(Ref &)>;

    struct Element
    {
        std::shared_ptr<void> value;
        bool built = false;
        bool building = false;
        std::set<const ProviderBase *> dependencies;
        std::set<const ProviderBase *> dependents;
        std::map<std::uint64_t, Listener> listeners;
        std::vector<std::function<void()>> disposers;
    };

    std::shared_ptr<void> valueOf(const ProviderBase &provider);
    std::shared_ptr<void> watchFrom(const ProviderBase &dependent, const ProviderBase &provider);
    Subscription addListener(const ProviderBase &provider, Listener listener);
    void removeListener(const ProviderBase *provider, std::uint64_t id);
    void setOverride(const ProviderBase &provider, Factory factory);
    void build(const ProviderBase &provider, Element &element);
    void runDisposers(Element &element);
    void dependencyChanged(const ProviderBase &provider);
    void notifyListeners(const ProviderBase &provider);
    void disposeIfUnused(const ProviderBase &provider);

    std::unordered_map<const ProviderBase *, Element> m_elements;
    std::unordered_map<const ProviderBase *, Factory> m_overrides;
    std::uint64_t m_nextListener = 1;
    std::shared_ptr<bool> m_alive;
    bool m_closed = false;
};

template <typename T> std::shared_ptr<T> Ref::watch(const Provider<T> &provider)
{
    return std::static_pointer_cast<T>(m_container.watchFrom(m_self, provider));
}

template <typename T> std::shared_ptr<T> Ref::read(const Provider<T> &provider)
{
    return m_container.read(provider);
}

} // namespace core::state
