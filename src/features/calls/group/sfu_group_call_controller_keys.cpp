// The media side of every poll of a joined run: the media connection with its 30 seconds, the
// server's media epoch (it only rises, and every change restarts the key work), the device set
// that binds the epoch's keys, this device's sender key sealed for every other device, and the
// other devices' keys opened, until the whole set goes to the media.
#include "core/failure/caught.h"
#include "core/id/uuid.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/call_pin_scope.h"
#include "features/calls/group/group_run.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/calls/group/sfu_media_epoch.h"
#include "features/calls/sfu/sfu_calls_gateway.h"

#include <QPointer>
#include <algorithm>

namespace calls {

QCoro::Task<void> SfuGroupCallController::syncSfu(RunPtr run, GroupRoomInfo room)
{
    const auto scope = pinScope(run, [this, run] { return current(run); });
    QPointer guard(this);
    const auto failure = std::make_shared<std::exception_ptr>();
    auto keying = core::caught(syncSfuKeys(run, std::move(room), scope), failure);
    co_await std::move(keying);
    if (!guard || !*failure)
        co_return;
    if (!core::isA<PinCheckDeferred>(*failure))
        std::rethrow_exception(*failure);
    // A half-made own key goes; the call waits for the PIN.
    if (current(run) && !run->outgoingKeys)
        run->clearKeys(now());
    pauseRoster(run);
}

QCoro::Task<void> SfuGroupCallController::syncSfuKeys(
    RunPtr run, GroupRoomInfo room, CallPinScope scope)
{
    if (!current(run) || !run->joined || !run->media)
        co_return;
    const auto media = run->media;
    if (media->connected()) {
        run->disconnectedSince.reset();
    } else {
        if (!run->disconnectedSince)
            run->disconnectedSince = now();
        media->suspend();
        run->bridgedSince.reset();
        publishChange({.phase = CallPhase::connecting, .connected = std::set<std::string> {}});
        if (now() > run->disconnectedSince->addSecs(kMediaReconnect.count()))
            throw CallFailure("Не удалось восстановить соединение с SFU.");
    }
    if (room.mediaEpoch < run->epoch)
        throw CallFailure("Эпоха звонка подменена.");
    if (room.mediaEpoch != run->epoch) {
        // A new set of devices: every key of the old epoch goes, keying starts over. When devices
        // only joined, members who stay and were keyed play on among themselves meanwhile, for a
        // few seconds at most: the newcomers never held those keys. A device that left holds
        // them, so after a leave nothing more is sent under them.
        // The keys and the server's rooms may write an account, device or nonce in either case.
        std::set<std::string> staying;
        for (const auto &member : room.members) {
            if (member.status == "joined" && run->keys.contains(lowerCase(member.accountId)))
                staying.insert(lowerCase(member.accountId));
        }
        const auto same
            = [](const std::optional<std::string> &a, const std::optional<std::string> &b) {
                  return a.has_value() == b.has_value() && (!a || core::sameUuidText(*a, *b));
              };
        const bool noneLeft = std::all_of(
            run->keyedDevices.begin(), run->keyedDevices.end(), [&](const GroupMemberInfo &device) {
                return std::any_of(
                    room.members.begin(), room.members.end(), [&](const GroupMemberInfo &member) {
                        return member.status == "joined"
                            && core::sameUuidText(member.accountId, device.accountId)
                            && same(member.deviceId, device.deviceId)
                            && same(member.mediaNonce, device.mediaNonce);
                    });
            });
        const bool bridge = run->epoch >= 0 && media->encrypted() && unlocked() && noneLeft
            && !run->keyedDevices.empty() && staying.contains(lowerCase(run->accountId))
            && staying.size() > 1;
        std::set<std::string> verified;
        for (const auto &account : staying) {
            if (run->verifiedSenders.contains(account))
                verified.insert(account);
        }
        run->clearKeys(now());
        run->epoch = room.mediaEpoch;
        run->binding.reset();
        if (bridge) {
            media->bridgeEpoch(staying);
            run->bridgedSince = now();
            staying.erase(lowerCase(run->accountId));
            publishChange({.phase = CallPhase::active,
                .connected = std::move(staying),
                .verified = std::move(verified)});
        } else {
            media->suspend();
            run->bridgedSince.reset();
            publishChange({.phase = CallPhase::connecting,
                .connected = std::set<std::string> {},
                .verified = std::set<std::string> {}});
        }
    }
    QPointer guard(this);
    const auto stillCurrent = [this, guard, run] { return guard && current(run); };

    // A device that has not prepared its session yet holds the keying back.
    const bool waiting = std::any_of(room.members.begin(), room.members.end(),
        [](const GroupMemberInfo &m) { return m.status == "joined" && !m.mediaNonce; });
    if (waiting) {
        suspendUnlessBridged(run);
        if (now() > run->keysSince.addSecs(kKeyWork.count()))
            throw CallFailure("Устройство не подтвердило ключевой сеанс звонка.");
        co_return;
    }

    const SfuMediaEpoch epoch(run->roster, room.mediaEpoch, room.members);
    const auto binding = epoch.binding();
    if (run->binding && *run->binding != binding)
        throw CallFailure("Состав устройств изменён без смены эпохи.");
    run->binding = binding;
    const auto &devices = epoch.devices();
    if (devices.size() < 2)
        co_return; // nobody to key for yet

    if (!run->outgoingKeys && !unlocked()) {
        pauseRoster(run);
        co_return;
    }
    const auto identities = m_container.read(callIdentityProvider);
    if (!run->outgoingKeys) {
        const auto crypto = m_container.read(callCryptoProvider);
        if (!stillCurrent())
            co_return;
        scope.check();
        auto fresh = CallCrypto::newMediaKey();
        core::SecretBytes own(fresh);
        std::fill(fresh.begin(), fresh.end(), std::uint8_t(0));
        run->keys.insert_or_assign(lowerCase(run->accountId), own.copy());
        std::vector<SfuOutgoingKey> sealed;
        for (const auto &device : devices) {
            if (core::sameUuidText(device.accountId, run->accountId))
                continue;
            const auto peer = device.accountId;
            std::function<QCoro::Task<CallIdentity>()> lookUp
                = [identities, peer]() { return (*identities)(lowerCase(peer)); };
            auto lookingUp = scope.read<CallIdentity>(std::move(lookUp));
            auto identity = co_await std::move(lookingUp);
            if (!stillCurrent())
                co_return;
            scope.check();
            const auto messageId = core::Uuid::generate().toString();
            auto payload = epoch.seal(*crypto, identity.identity.view(), own.view(), messageId,
                peer, identity.remote, run->accountId);
            identity.identity.clear();
            sealed.push_back(SfuOutgoingKey {messageId, peer, std::move(payload)});
            if (identity.verified)
                run->verifiedSenders.insert(lowerCase(peer));
        }
        run->outgoingKeys = std::move(sealed);
    }

    const auto groupId = run->groupId;
    const auto number = epoch.epoch();
    auto outgoing = *run->outgoingKeys;
    auto exchanging = sfuGateway()->keys(groupId, number, std::move(outgoing));
    const auto ticket = co_await std::move(exchanging);
    if (!stillCurrent())
        co_return;
    if (!ticket || ticket->epoch != number) {
        // Another epoch or a conflict: the next poll brings the epoch to key for.
        suspendUnlessBridged(run);
        co_return;
    }

    const auto crypto = m_container.read(callCryptoProvider);
    for (const auto &key : ticket->keys) {
        // Compared in lower case: a key delivered again under its id in the other case is the
        // same key.
        const auto messageId = core::canonicalUuidText(key.messageId).value_or(key.messageId);
        // A sender named again in the other case is the same sender, and its key the same key.
        const auto known = run->keyMessages.find(lowerCase(key.senderId));
        if (known != run->keyMessages.end()) {
            if (known->second != messageId)
                throw CallFailure("Ключ отправителя изменён внутри эпохи.");
            continue;
        }
        if (!unlocked())
            continue; // opened once the PIN is back
        const auto sender = key.senderId;
        std::function<QCoro::Task<CallIdentity>()> lookUp
            = [identities, sender]() { return (*identities)(lowerCase(sender)); };
        auto lookingUp = scope.read<CallIdentity>(std::move(lookUp));
        auto identity = co_await std::move(lookingUp);
        if (!stillCurrent())
            co_return;
        scope.check();
        auto opened = epoch.open(*crypto, key.ciphertext, identity.identity.view(), key.messageId,
            run->accountId, identity.remote, sender);
        identity.identity.clear();
        run->keys.insert_or_assign(lowerCase(sender), std::move(opened));
        run->keyMessages.insert_or_assign(lowerCase(sender), messageId);
        if (identity.verified)
            run->verifiedSenders.insert(lowerCase(sender));
    }

    const bool complete = run->keys.size() == devices.size();
    if (!complete) {
        if (run->bridgedSince)
            suspendUnlessBridged(run);
        if (!unlocked()) {
            pauseRoster(run);
            co_return;
        }
        if (now() > run->keysSince.addSecs(kKeyWork.count()))
            throw CallFailure("Не удалось согласовать защищённое соединение.");
        co_return;
    }
    if (!media->connected())
        co_return; // the reconnection time of the first step applies
    std::map<std::string, core::SecretBytes> copies;
    for (const auto &[account, secret] : run->keys)
        copies.emplace(account, secret.copy());
    const auto keyed = media;
    auto configuring = keyed->configureKeys(std::move(copies), number);
    co_await std::move(configuring);
    if (!stillCurrent() || !keyed->encrypted())
        co_return;
    run->keyedDevices = devices;
    run->bridgedSince.reset();
    if (run->adopted && !run->takenOver) {
        auto confirming = sfuGateway()->ready(groupId, number);
        const auto confirmed = co_await std::move(confirming);
        if (!stillCurrent() || !confirmed || !confirmed->ready)
            co_return;
        run->takenOver = true;
        keyed->hold(false);
    }
    std::set<std::string> others;
    for (const auto &device : devices) {
        if (!core::sameUuidText(device.accountId, run->accountId))
            others.insert(device.accountId);
    }
    publishChange({.phase = CallPhase::active,
        .connected = std::move(others),
        .verified = run->verifiedSenders});
    if (m_sounds)
        m_sounds->stopLoop();
}

void SfuGroupCallController::suspendUnlessBridged(const RunPtr &run)
{
    const auto &media = run->media;
    if (run->bridgedSince && media->encrypted()
        && now() <= run->bridgedSince->addSecs(GroupCallMedia::kEpochBridge.count()))
        return;
    media->suspend();
    if (!run->bridgedSince)
        return;
    // The old keys are spent: the call waits for the new ones.
    run->bridgedSince.reset();
    publishChange({.phase = CallPhase::connecting,
        .connected = std::set<std::string> {},
        .verified = std::set<std::string> {}});
}

} // namespace calls
