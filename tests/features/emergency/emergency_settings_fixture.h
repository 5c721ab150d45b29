/*
 * Plays the server side of the settings exchange from fields that a test sets before a call and
 * reads after it. A read answers with the replayed envelope if there is one, otherwise with the
 * stored one. An update goes through a fixed order: lost request, scripted refusal, revision
 * check, storing, lost answer. Losses and refusals apply once and clear themselves, while a replay
 * or hidden certificates last until the test resets them.
 */
#pragma once

// An alert settings endpoint and a certificate resolver kept in memory, scripted as an adversary:
// lost requests and answers, refusals with flags, replays of older envelopes.

#include "emergency_engines_fixture.h"
#include "features/emergency/application/emergency_settings_workflow.h"
#include "features/emergency/data/emergency_settings_gateway.h"
#include "features/emergency/domain/emergency_settings_failure.h"

namespace emergency::testing {

class FakeSettings final : public EmergencySettingsGateway
{
public:
    // Both losses raise the same network error, but after Request nothing is stored and after
    // Answer the envelope is. A caller can tell them apart just by reading again.
    enum class Loss { None, Request, Answer };

    QCoro::Task<std::optional<EmergencySettingsEnvelope>> get() override
    {
        ++gets;
        // Runs before the answer is picked, so a hook can still change what this read returns.
        if (onGet)
            co_await onGet();
        // Copies: g++ 12 moves from what co_return names.
        auto answer = replay ? replay : held;
        co_return answer;
    }

    QCoro::Task<EmergencySettingsEnvelope> update(
        EmergencySettingsEnvelope envelope, std::int64_t expectedRevision) override
    {
        // Recorded ahead of the failure paths, so refused and lost attempts are listed too.
        sent.push_back(envelope);
        if (lose == Loss::Request) {
            lose = Loss::None;
            throw EmergencySettingsFailure(
                "Нет связи с сервером.", EmergencySettingsFailure::kNetwork);
        }
        if (refuseWith) {
            const auto flags = *std::exchange(refuseWith, std::nullopt);
            throw EmergencySettingsFailure("Не удалось обработать настройки тревоги.", flags);
        }
        // With nothing stored the current revision counts as 0, which a first save must expect.
        if (expectedRevision != (held ? held->context.revision() : 0))
            throw EmergencySettingsFailure("Не удалось обработать настройки тревоги.",
                EmergencySettingsFailure::kRevisionConflict);
        held = envelope;
        if (lose == Loss::Answer) {
            lose = Loss::None;
            throw EmergencySettingsFailure(
                "Нет связи с сервером.", EmergencySettingsFailure::kNetwork);
        }
        co_return envelope;
    }

    std::optional<EmergencySettingsEnvelope> held;
    std::optional<EmergencySettingsEnvelope> replay;
    std::vector<EmergencySettingsEnvelope> sent;
    int gets = 0;
    Loss lose = Loss::None;
    std::optional<std::uint32_t> refuseWith;
    std::function<QCoro::Task<void>()> onGet;
};

// The own account's device certificates as the keys endpoint published them.
class FakeCertificates final : public EmergencySettingsCertificateResolver
{
public:
    explicit FakeCertificates(std::shared_ptr<FakeKeys> keys)
        : m_keys(std::move(keys))
    { }

    QCoro::Task<std::optional<EmergencyDeviceKeyCertificate>> resolve(
        std::string deviceId, std::int64_t serial) override
    {
        ++resolves;
        std::optional<EmergencyDeviceKeyCertificate> answer;
        // An unknown device, another serial and hide all give an empty answer rather than an
        // exception.
        if (const auto it = m_keys->certificates.find(deviceId);
            it != m_keys->certificates.end() && it->second.serial == serial && !hide)
            answer = it->second;
        co_return answer;
    }

    int resolves = 0;
    bool hide = false;

private:
    std::shared_ptr<FakeKeys> m_keys;
};

inline EmergencyInstruction instructionFor(
    const std::string &recipient, const std::string &text, std::int64_t keyVersion = 1)
{
    return {EmergencyTarget(recipient, "22222222-3333-4444-8555-666666666666", keyVersion), text};
}

} // namespace emergency::testing
