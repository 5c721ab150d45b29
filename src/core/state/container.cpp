/*
 * Builds state holders on first read, caches them per provider, and records both their listeners
 * and the holders built from them. A reported change walks the dependents, tears each one down and
 * rebuilds those still in use before their listeners are called. A holder left with neither
 * listeners nor dependents is disposed unless it is kept alive, and its dependencies are then
 * checked the same way. Closing stops building and expires the token that subscriptions and queued
 * timers test before they touch the container.
 */
#include "core/state/container.h"

#include <QCoreApplication>
#include <QTimer>
#include <stdexcept>

namespace core::state {

void Ref::onDispose(std::function<void()> callback)
{
    // Kept until the holder is rebuilt, disposed or its container closes, then run once.
    m_container.m_elements[&m_self].disposers.push_back(std::move(callback));
}

void Ref::notifyChanged()
{
    m_container.notifyChanged(m_self);
}

Subscription::Subscription(Subscription &&other) noexcept
    : m_alive(std::move(other.m_alive))
    , m_container(other.m_container)
    , m_provider(other.m_provider)
    , m_id(other.m_id)
{
    // The moved-from subscription forgets the container, otherwise cancelling it would remove the
    // listener this one now owns.
    other.m_container = nullptr;
}

Subscription &Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
        // Ends the present registration first; once its id is overwritten nothing here could
        // remove that listener.
        cancel();
        m_alive = std::move(other.m_alive);
        m_container = other.m_container;
        m_provider = other.m_provider;
        m_id = other.m_id;
        other.m_container = nullptr;
    }
    return *this;
}

void Subscription::cancel()
{
    // An expired token means the container closed or is gone, so its pointer is not followed.
    if (m_container && !m_alive.expired())
        m_container->removeListener(m_provider, m_id);
    m_container = nullptr;
}

Container::Container()
    : m_alive(std::make_shared<bool>(true))
{ }

Container::~Container()
{
    close();
}

void Container::close()
{
    if (m_closed)
        return;
    // Set before the disposers run, so one that reads an unbuilt holder gets ContainerClosed
    // instead of starting a build. Resetting the token next makes subscriptions cancelled by a
    // disposer do nothing, so they erase no element during these loops.
    m_closed = true;
    m_alive.reset();
    // The values stay until the container itself goes: screens still alive may point at them.
    for (auto &[provider, element] : m_elements)
        runDisposers(element);
    // Whatever still waits on a holder ends now rather than staying suspended for good.
    for (auto &[provider, element] : m_elements)
        provider->close(element.value);
}

std::shared_ptr<void> Container::valueOf(const ProviderBase &provider)
{
    if (m_closed) {
        // Screens that outlive the closing may still read what was built; nothing is built anew.
        const auto found = m_elements.find(&provider);
        if (found == m_elements.end() || !found->second.built)
            throw ContainerClosed();
        return found->second.value;
    }
    // This reference is used after build(), which may add elements for dependencies, so the map
    // must keep references valid across insertion.
    auto &element = m_elements[&provider];
    if (!element.built)
        build(provider, element);
    auto value = element.value;
    if (element.listeners.empty() && element.dependents.empty() && !provider.keepAlive()
        && QCoreApplication::instance()) {
        // Read once and not watched: give the reader this turn of the loop, then let it go.
        QTimer::singleShot(0, [alive = std::weak_ptr<bool>(m_alive), this, p = &provider] {
            if (!alive.expired())
                disposeIfUnused(*p);
        });
    }
    return value;
}

std::shared_ptr<void> Container::watchFrom(
    const ProviderBase &dependent, const ProviderBase &provider)
{
    auto value = valueOf(provider);
    // The link is stored both ways: if A watches B, B lists A as dependent and A lists B as
    // dependency. It also keeps B when the timer queued by valueOf fires.
    m_elements[&provider].dependents.insert(&dependent);
    m_elements[&dependent].dependencies.insert(&provider);
    return value;
}

void Container::build(const ProviderBase &provider, Element &element)
{
    // Still building on re-entry means a cycle, such as A reading B while B reads A.
    if (element.building)
        throw std::logic_error("state holder depends on itself: " + provider.name());
    element.building = true;
    Ref ref(*this, provider);
    try {
        const auto found = m_overrides.find(&provider);
        element.value = found != m_overrides.end() ? found->second(ref) : provider.create(ref);
    } catch (...) {
        element.building = false;
        // A failed build leaves nothing behind; the next reader tries again.
        runDisposers(element);
        // Undoes the links made before the throw, so a dependency used by this attempt alone can
        // go too.
        for (const auto *dependency : element.dependencies) {
            m_elements[dependency].dependents.erase(&provider);
            disposeIfUnused(*dependency);
        }
        element.dependencies.clear();
        throw;
    }
    element.building = false;
    element.built = true;
}

void Container::runDisposers(Element &element)
{
    // Moved out first, so a disposer that re-enters cannot run the list twice. They run last
    // registered first.
    auto disposers = std::move(element.disposers);
    element.disposers.clear();
    for (auto it = disposers.rbegin(); it != disposers.rend(); ++it)
        (*it)();
}

Subscription Container::addListener(const ProviderBase &provider, Listener listener)
{
    // Builds the holder now, but the listener hears later changes only, not the current value.
    valueOf(provider);
    const auto id = m_nextListener++;
    m_elements[&provider].listeners.emplace(id, std::move(listener));
    return Subscription(m_alive, this, &provider, id);
}

void Container::removeListener(const ProviderBase *provider, std::uint64_t id)
{
    const auto found = m_elements.find(provider);
    if (found == m_elements.end())
        return;
    found->second.listeners.erase(id);
    disposeIfUnused(*provider);
}

void Container::setOverride(const ProviderBase &provider, Factory factory)
{
    if (exists(provider))
        throw std::logic_error("state holder overridden after first use: " + provider.name());
    m_overrides[&provider] = std::move(factory);
}

void Container::invalidate(const ProviderBase &provider)
{
    if (!m_closed)
        dependencyChanged(provider);
}

void Container::notifyChanged(const ProviderBase &provider)
{
    if (m_closed)
        return;
    const auto found = m_elements.find(&provider);
    if (found == m_elements.end() || !found->second.built)
        return;
    // Copied because listeners and rebuilds alter the set. The holder itself keeps its value here;
    // invalidate drops it.
    const auto dependents = found->second.dependents;
    notifyListeners(provider);
    for (const auto *dependent : dependents)
        dependencyChanged(*dependent);
}

void Container::dependencyChanged(const ProviderBase &provider)
{
    auto found = m_elements.find(&provider);
    if (found == m_elements.end())
        return;
    const auto dependents = found->second.dependents;
    {
        auto &element = found->second;
        runDisposers(element);
        element.value.reset();
        element.built = false;
        for (const auto *dependency : element.dependencies)
            m_elements[dependency].dependents.erase(&provider);
        element.dependencies.clear();
        element.dependents.clear();
    }
    // Dependents rebuild (and watch this one again) when they are still used.
    for (const auto *dependent : dependents)
        dependencyChanged(*dependent);

    // Looked up again, since the recursion may have erased or rebuilt it. If A has a listener and
    // watches B, invalidating B rebuilds A, which builds B again, so B needs nothing more here.
    found = m_elements.find(&provider);
    if (found == m_elements.end())
        return;
    if (!found->second.listeners.empty()) {
        valueOf(provider);
        notifyListeners(provider);
    } else if (!found->second.built) {
        disposeIfUnused(provider);
    }
}

void Container::notifyListeners(const ProviderBase &provider)
{
    const auto found = m_elements.find(&provider);
    if (found == m_elements.end())
        return;
    // Holding the value keeps it alive through the round even if a listener causes a rebuild;
    // later listeners still receive this one.
    const auto value = found->second.value;
    // Copy: a listener may cancel itself or others while we call them.
    const auto listeners = found->second.listeners;
    for (const auto &[id, listener] : listeners) {
        const auto still = m_elements.find(&provider);
        if (still == m_elements.end() || !still->second.listeners.count(id))
            continue;
        listener(value);
    }
}

void Container::disposeIfUnused(const ProviderBase &provider)
{
    const auto found = m_elements.find(&provider);
    if (found == m_elements.end())
        return;
    auto &element = found->second;
    if (element.building || !element.listeners.empty() || !element.dependents.empty())
        return;
    // Being kept alive protects a built value only; an unbuilt entry is erased regardless.
    if (element.built && provider.keepAlive())
        return;
    runDisposers(element);
    // Copied because erasing the element destroys its set, which the loop below still needs.
    const auto dependencies = element.dependencies;
    m_elements.erase(found);
    for (const auto *dependency : dependencies) {
        const auto dep = m_elements.find(dependency);
        if (dep == m_elements.end())
            continue;
        dep->second.dependents.erase(&provider);
        disposeIfUnused(*dependency);
    }
}

} // namespace core::state
