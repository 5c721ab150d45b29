/*
 * Derives a participant's frame key on a worker thread and stores it once the latch opens on the
 * main loop. The key map has no lock: the worker touches only its Derivation, never the provider.
 * Since other installs or a dispose may run during the wait, setRawKey checks its conditions
 * before and after it.
 */
#include "features/calls/group/device_key_provider.h"

#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/media/gst_support.h"

#include <QPointer>
#include <mutex>
#include <thread>

namespace calls {

namespace {

[[noreturn]] void refuse()
{
    throw CallFailure("Нативный модуль отклонил ключ медиа.");
}

// One derivation handed to a worker thread; whoever finishes last frees it.
struct Derivation
{
    explicit Derivation(core::SecretBytes raw)
        : key(std::move(raw))
    { }
    core::SecretBytes key;
    std::unique_ptr<SfuFrameKey> derived; // set by the worker
};

} // namespace

QCoro::Task<std::shared_ptr<DeviceKeyProvider>> DeviceKeyProvider::create()
{
    // Nothing to ask of an engine: the keys are ours, derived with the process's own crypto.
    co_return std::make_shared<DeviceKeyProvider>();
}

DeviceKeyProvider::~DeviceKeyProvider()
{
    dispose();
}

QCoro::Task<void> DeviceKeyProvider::setRawKey(
    core::SecretBytes key, int index, std::string identity)
{
    if (m_disposed || key.size() != SfuFrameKey::kRawKeySize || index < 0 || index >= kKeyRingSize)
        refuse();
    // An index equal to the newest passes and replaces that key; only a lower one is refused.
    if (const auto it = m_keys.find(identity); it != m_keys.end() && index < it->second.index)
        refuse();
    auto job = std::make_shared<Derivation>(std::move(key));
    auto done = std::make_shared<CallLatch>();
    // The worker holds the latch weakly, so if the waiting coroutine is gone by then, the posted
    // callback does nothing.
    std::thread([job, weak = std::weak_ptr(done)] {
        try {
            job->derived = std::make_unique<SfuFrameKey>(SfuFrameKey::derive(job->key.view()));
        } catch (...) { }
        // Reached whether the derivation succeeded or threw; a throw leaves derived null, which
        // the waiting side turns into the refusal.
        job->key.clear();
        gst::onMainLoop([weak] {
            if (const auto latch = weak.lock())
                latch->open();
        });
    }).detach();
    co_await done->wait();
    if (m_disposed || !job->derived)
        refuse();
    auto &entry = m_keys[identity];
    if (entry.key && index < entry.index)
        refuse(); // a later install overtook this one
    // Index and key change with no suspension between them, so latestIndex and frameKey describe
    // the same install.
    entry.index = index;
    entry.key = std::move(job->derived);
}

// 0 is also a real index, so only frameKey tells "none" from a key installed at 0.
int DeviceKeyProvider::latestIndex(const std::string &identity) const
{
    const auto it = m_keys.find(identity);
    return it == m_keys.end() ? 0 : it->second.index;
}

std::shared_ptr<const SfuFrameKey> DeviceKeyProvider::frameKey(const std::string &identity) const
{
    const auto it = m_keys.find(identity);
    return it == m_keys.end() ? nullptr : it->second.key;
}

void DeviceKeyProvider::forget(const std::string &identity)
{
    m_keys.erase(identity); // SfuFrameKey wipes itself
}

void DeviceKeyProvider::dispose()
{
    m_disposed = true;
    m_keys.clear();
}

} // namespace calls
