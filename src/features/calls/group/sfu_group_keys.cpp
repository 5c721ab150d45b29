// The epoch's keys in the group media: installing the controller's key map, keying every sealer
// and opener, and the suspension and hold that keep everything gated meanwhile.
#include "features/calls/group/sfu_group_media_parts.h"

#include <QTimer>

namespace calls {

using namespace group_media;

QCoro::Task<void> SfuGroupMedia::configureKeys(
    std::map<std::string, core::SecretBytes> keys, std::int64_t epoch)
{
    std::map<std::string, core::SecretBytes> copies;
    for (const auto &entry : keys)
        copies.emplace(identityKey(entry.first), entry.second.copy());
    auto installing = installKeys(std::move(copies), epoch, m_suspendGeneration);
    co_await std::move(installing);
}

QCoro::Task<void> SfuGroupMedia::installKeys(
    std::map<std::string, core::SecretBytes> keys, std::int64_t epoch, int generation)
{
    auto held = std::make_shared<std::map<std::string, core::SecretBytes>>(std::move(keys));
    QPointer guard(this);
    auto failure = std::make_shared<std::exception_ptr>();
    auto step = [this, held, epoch, generation]() -> QCoro::Task<void> {
        // A suspension since (the controller's, for a new epoch) waits for the controller.
        if (m_suspendGeneration != generation)
            co_return;
        co_await setKeys(held, epoch, true, generation);
    };
    co_await core::caught(serial(step), failure);
    held->clear(); // each copy wipes itself
    if (!*failure)
        co_return;
    if (guard && !m_closed)
        suspend();
    std::rethrow_exception(*failure);
}

QCoro::Task<void> SfuGroupMedia::setKeys(
    std::shared_ptr<std::map<std::string, core::SecretBytes>> keys, std::int64_t epoch, bool forced,
    int generation)
{
    if ((!forced && m_awaitingKeys) || m_closed || m_failed || !m_keys || !connected())
        co_return;
    QPointer guard(this);
    const int reconnectGeneration = m_reconnectGeneration;
    const auto own = keys->find(m_ownIdentity);
    if (own == keys->end() || own->second.size() != SfuFrameKey::kRawKeySize || keys->size() < 2)
        co_return;
    if (epoch < m_currentEpoch || epoch < 0 || epoch >= DeviceKeyProvider::kKeyRingSize)
        throw CallFailure("Недопустимая эпоха шифрования медиа.");
    for (auto it = m_currentKeys.begin(); it != m_currentKeys.end();) {
        if (keys->contains(it->first)) {
            ++it;
            continue;
        }
        m_keys->forget(it->first);
        it = m_currentKeys.erase(it); // the stored copy wipes itself
    }
    // Every byte is compared before a change is reported.
    for (auto it = keys->begin(); it != keys->end(); ++it) {
        const auto stored = m_currentKeys.find(it->first);
        if (epoch != m_currentEpoch || stored == m_currentKeys.end())
            continue;
        if (stored->second.size() != it->second.size() || !(stored->second == it->second))
            throw CallFailure("Ключ изменён внутри эпохи.");
    }
    // While a newer epoch's keys go in, the last epoch's held sealing is not released: the
    // release would seal under the newest key before this epoch is set, see a sealer off its
    // epoch and suspend the media, and this epoch would then never run.
    const bool newEpoch = epoch != m_currentEpoch;
    // Lowered on every way out: a count left raised would stop the hold and bridge timers for
    // the rest of the call.
    struct Installing
    {
        QPointer<SfuGroupMedia> media;
        Installing() = default;
        Installing(const Installing &) = delete;
        Installing &operator=(const Installing &) = delete;
        ~Installing()
        {
            if (media)
                --media->m_keysInstalling;
        }
    };
    std::optional<Installing> counted;
    if (newEpoch) {
        ++m_keysInstalling;
        counted.emplace();
        counted->media = guard;
    }
    for (auto it = keys->begin(); it != keys->end(); ++it) {
        if (epoch == m_currentEpoch && m_currentKeys.contains(it->first))
            continue;
        const auto provider = m_keys;
        auto installing = provider->setRawKey(it->second.copy(), int(epoch), it->first);
        std::exception_ptr failure;
        try {
            co_await std::move(installing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!guard)
            co_return;
        if (failure)
            std::rethrow_exception(failure);
        if (m_closed)
            co_return;
        m_currentKeys.insert_or_assign(it->first, it->second.copy());
    }
    counted.reset();
    if (!m_awaitingKeys && epoch == m_activeEpoch && reconnectGeneration == m_activeGeneration) {
        syncSubscriptions();
        applyRemoteEnabling();
        co_return;
    }
    // The members who stay played on through the change of epoch (bridgeEpoch): no gate closes.
    const bool bridged = !m_awaitingKeys && reconnectGeneration == m_activeGeneration;
    m_currentEpoch = epoch;
    m_keyedSenders.clear();
    for (const auto &entry : *keys)
        if (entry.first != m_ownIdentity)
            m_keyedSenders.insert(entry.first);
    if (!m_audioPublished || (m_video && !m_video->published)) {
        auto failure = std::make_shared<std::exception_ptr>();
        co_await core::caught(publish(), failure);
        if (!guard || m_closed)
            co_return;
        if (*failure) {
            // On a loaded machine the relay may answer after the gathering gave up on it: the
            // call tries again on fresh connections and the controller's next keys publish.
            if (m_disconnected || ++m_failedPublications >= kPublishAttempts)
                std::rethrow_exception(*failure);
            refreshConnections("the publication failed");
            co_return;
        }
        m_failedPublications = 0;
    }
    if (bridged)
        holdSealing(epoch);
    applyKeys();
    if (const auto fault = sealingFault(epoch)) {
        qCWarning(lcCallMedia).noquote()
            << "the group media cannot seal its tracks:" << QString::fromStdString(*fault);
        throw CallFailure(*fault);
    }
    if (connected() && m_reconnectGeneration == reconnectGeneration
        && m_suspendGeneration == generation) {
        m_activeEpoch = epoch;
        m_activeGeneration = reconnectGeneration;
        m_videoReady = m_video && m_video->published;
        m_awaitingKeys = false;
        qCInfo(lcCallMedia).nospace() << "the group media runs on epoch " << epoch << " for "
                                      << m_keyedSenders.size() << " other members";
        logDecoded("the group media decoded so far");
        applyLocalEnabling();
        applyRemoteEnabling();
        syncSubscriptions();
        pulse();
    }
}

void SfuGroupMedia::applyKeys()
{
    if (!m_keys)
        return;
    const auto install = [this](SfuFrameProbe &probe, const std::string &identity) {
        const auto key = m_keys->frameKey(identity);
        if (!key)
            return;
        try {
            probe.setKey(m_keys->latestIndex(identity), *key);
        } catch (const std::exception &) {
            // An opener already past this index keeps what it has.
        }
    };
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->senderKeys.clear();
        for (const auto &identity : m_keyedSenders)
            if (auto key = m_keys->frameKey(identity))
                m_engine->senderKeys[identity] = {m_keys->latestIndex(identity), std::move(key)};
    }
    // A sender that already seals keeps its key while sealing is held.
    const auto seal = [&](SfuFrameProbe &probe) {
        if (!m_sealingHeld || !probe.canSeal())
            install(probe, m_ownIdentity);
    };
    if (m_audioSealer)
        seal(*m_audioSealer);
    if (m_video && m_video->sealer)
        seal(*m_video->sealer);
    for (const auto &branch : m_branches)
        if (branch->opener && branch->track.identity != m_ownIdentity)
            install(*branch->opener, branch->track.identity);
}

void SfuGroupMedia::holdSealing(std::int64_t epoch)
{
    m_sealingHeld = true;
    const int generation = m_suspendGeneration;
    QTimer::singleShot(kSealerLag, this, [this, epoch, generation] {
        if (!m_sealingHeld || m_closed || m_currentEpoch != epoch
            || m_suspendGeneration != generation || m_keysInstalling > 0)
            return;
        m_sealingHeld = false;
        applyKeys();
        // The next configuration reports it; meanwhile nothing leaves under the old key.
        if (sealingFault(epoch))
            suspend();
    });
}

std::optional<std::string> SfuGroupMedia::sealingFault(std::int64_t epoch) const
{
    if (!m_engine->sealed)
        return std::nullopt; // the clear benchmark
    std::vector<const SfuFrameProbe *> sealers;
    if (m_audioPublished)
        sealers.push_back(m_audioSealer.get());
    if (m_video && m_video->published)
        sealers.push_back(m_video->sealer.get());
    // Without its sealer a track would leave in clear.
    for (const auto *sealer : sealers)
        if (!sealer || !sealer->attached())
            return "Шифрование медиа недоступно.";
    // A key that did not take leaves a sealer silent, or sealing under the last epoch's key.
    for (const auto *sealer : sealers)
        if (!sealer->canSeal() || (!m_sealingHeld && sealer->sealingIndex() != epoch))
            return "Не удалось включить шифрование медиа.";
    return std::nullopt;
}

void SfuGroupMedia::bridgeEpoch(const std::set<std::string> &named)
{
    std::set<std::string> members;
    for (const auto &identity : named)
        members.insert(identityKey(identity));
    if (m_closed || m_awaitingKeys || m_held || !connected() || !members.contains(m_ownIdentity)) {
        suspend();
        return;
    }
    std::erase_if(
        m_keyedSenders, [&](const std::string &identity) { return !members.contains(identity); });
    if (m_keyedSenders.empty()) {
        suspend();
        return;
    }
    qCInfo(lcCallMedia).nospace() << "the group media plays on under epoch " << m_activeEpoch
                                  << " while the next is keyed, for " << m_keyedSenders.size()
                                  << " other members";
    applyRemoteEnabling();
    syncSubscriptions();
    // The keys of the old epoch are known to whoever left: they are not used for long.
    const int generation = m_suspendGeneration;
    const auto epoch = m_activeEpoch;
    QTimer::singleShot(kEpochBridge, this, [this, generation, epoch] {
        // Keys going in came in time: a suspension now would drop their epoch.
        if (m_closed || m_suspendGeneration != generation || m_activeEpoch != epoch
            || m_keysInstalling > 0)
            return;
        qCInfo(lcCallMedia) << "the next epoch's keys did not come in time";
        suspend();
    });
    pulse();
}

void SfuGroupMedia::suspend()
{
    ++m_suspendGeneration;
    m_awaitingKeys = true;
    m_sealingHeld = false;
    m_keyedSenders.clear();
    applyLocalEnabling();
    applyRemoteEnabling();
    pulse();
}

void SfuGroupMedia::hold(bool held)
{
    m_held = held;
    applyLocalEnabling();
    applyRemoteEnabling();
    syncSubscriptions();
    pulse();
}

} // namespace calls
