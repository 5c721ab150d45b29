/*
 * Keeps the contact requests' shared keys in the account's own chat history: a peer's state is
 * sealed with the history key and stored through the history gateway under an expected revision.
 * The installer overrides the sharing provider with an object that awaits the key on demand, and
 * translates between the history area's wire type and failures and those of the request area. It
 * also wraps the step that stops the chats, so the publisher stops before whatever step was set
 * when the installer ran.
 */
#include "contact_requests_link.h"

#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/request_key_publisher.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_gateway.h"
#include "features/history/domain/history_failure.h"

namespace app {

namespace {

class HistoryKeySeal final : public contact_requests::RequestKeySeal
{
public:
    explicit HistoryKeySeal(std::shared_ptr<history::HistoryKey> key)
        : m_key(std::move(key))
    { }
    std::int64_t generation() const override { return m_key->generation(); }
    std::string seal(const std::string &peerId, const nlohmann::ordered_json &state) override
    {
        return m_key->encryptState(peerId, state);
    }
    nlohmann::ordered_json open(const std::string &peerId, std::string_view sealed) override
    {
        return m_key->decryptState(peerId, sealed);
    }

private:
    std::shared_ptr<history::HistoryKey> m_key;
};

contact_requests::SharedKeyState fromWire(history::ChatStateWire wire)
{
    return {std::move(wire.peerId), wire.keyGeneration, wire.revision, wire.sequence,
        std::move(wire.ciphertext)};
}

// The holder is taken by value so that the coroutine frame owns it while the key is still opening;
// a reference could dangle once the caller's lambda is gone.
QCoro::Task<std::shared_ptr<history::HistoryKey>> openKey(
    std::shared_ptr<history::HistoryKeyHolder> holder)
{
    auto key = co_await holder->value();
    co_return key;
}

// The publisher stops before the chat machinery closes the account's vault.
QCoro::Task<void> stopPublisher(
    core::state::Container *container, std::function<QCoro::Task<void>()> next)
{
    // Read only when it exists, so that stopping the chats does not itself bring a publisher up.
    if (container->exists(contact_requests::requestKeyPublisherProvider))
        container->read(contact_requests::requestKeyPublisherProvider)->stop();
    // The wrapped step may be unset, and calling an empty function would throw.
    if (next)
        co_await next();
}

} // namespace

HistoryRequestKeySharing::HistoryRequestKeySharing(
    KeySource key, std::shared_ptr<history::HistoryGateway> gateway)
    : m_key(std::move(key))
    , m_gateway(std::move(gateway))
{ }

QCoro::Task<std::shared_ptr<contact_requests::RequestKeySeal>> HistoryRequestKeySharing::key()
{
    auto key = co_await m_key();
    co_return std::make_shared<HistoryKeySeal>(std::move(key));
}

QCoro::Task<std::optional<contact_requests::SharedKeyState>> HistoryRequestKeySharing::state(
    std::string peerId)
{
    auto wire = co_await m_gateway->state(std::move(peerId));
    std::optional<contact_requests::SharedKeyState> state;
    if (wire)
        state = fromWire(std::move(*wire));
    co_return state;
}

QCoro::Task<contact_requests::SharedKeyState> HistoryRequestKeySharing::put(
    std::string peerId, std::int64_t generation, std::int64_t expectedRevision, std::string sealed)
{
    std::optional<history::ChatStateWire> stored;
    std::string conflict;
    try {
        auto wire = co_await m_gateway->putState(
            std::move(peerId), generation, expectedRevision, std::move(sealed));
        stored = std::move(wire);
    } catch (const history::HistoryFailure &failure) {
        if (!failure.conflict())
            throw;
        conflict = failure.message();
    }
    // Any failure but a conflict was rethrown above, so an empty result here means a conflict and
    // the message has been filled in.
    if (!stored)
        throw contact_requests::SharedKeysConflict(conflict);
    co_return fromWire(std::move(*stored));
}

void installContactRequestsLink(core::state::Container &container)
{
    container.overrideWith(contact_requests::requestKeySharingProvider,
        [](core::state::Ref &ref) -> std::shared_ptr<contact_requests::RequestKeySharing> {
            auto holder = ref.watch(history::historyKeyProvider);
            auto gateway = ref.watch(history::historyGatewayProvider);
            // The lambda holds the key's holder, not the key, so building this object does not
            // wait for the history to open; each key() call awaits the holder.
            return std::make_shared<HistoryRequestKeySharing>(
                [holder] { return openKey(holder); }, std::move(gateway));
        });
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // The earlier step is captured before the assignment replaces it. A second install would wrap
    // this wrapper and stop the publisher twice. The container is held by plain pointer, so it
    // must outlive these steps.
    steps->stopChats = [c = &container, next = steps->stopChats] { return stopPublisher(c, next); };
}

} // namespace app
