/*
 * Lets the chat service check and pin peers' emergency declarations without knowing the trust
 * store. declarations() hands out a frame check that needs no session and a trust function that
 * goes through open(), which opens the store on first need and keeps it in m_trust. The session
 * can end during any wait, so open() tests usable() again after each one. close() ends this for
 * good, as m_closed is not set back.
 */
#include "emergency_chat_trust.h"

#include "core/storage/key_value_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/trust/emergency_declaration_frame.h"
#include "features/pin/application/pin_session.h"

#include <nlohmann/json.hpp>

namespace app {
namespace {

using TrustPtr = std::shared_ptr<emergency::EmergencyTrustStore>;

// The chat's frame as the emergency area reads it; none when it does not decode.
std::optional<emergency::EmergencyIdentityDeclaration> decoded(
    const chats::Json &frame, const std::string &peer)
{
    // Dumping and parsing again turns the chats' JSON value into the plain nlohmann value given to
    // the decoder.
    try {
        const auto plain = nlohmann::json::parse(frame.dump());
        return emergency::EmergencyDeclarationFrame::decode(plain, peer);
    } catch (const core::Failure &) {
        return std::nullopt;
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
}

// A declaration of the peer handed to the trust store; one whose frame no longer decodes, or
// that the trust rules refuse, is refused for good.
class TrustAdapter final : public chats::ChatEmergencyTrust
{
public:
    explicit TrustAdapter(std::shared_ptr<emergency::EmergencyTrustStore> store)
        : m_store(std::move(store))
    { }

    QCoro::Task<bool> accept(chats::Json frame, std::string peer) override
    {
        // This copy keeps the store alive if the adapter is destroyed while the pinning waits.
        const auto store = m_store;
        const auto declaration = decoded(frame, peer);
        if (!declaration)
            co_return false;
        const auto pinned = *declaration;
        bool refused = false;
        // Made before it is awaited: g++ 12 destroys an awaited call's arguments twice when it
        // throws, and a refusal throws.
        auto pinning = store->acceptAuthenticatedDeclaration(pinned, peer);
        // Only a rejection becomes false, which means refused for good. Any other exception
        // reaches the caller, so a passing failure is not taken for a refusal.
        try {
            co_await std::move(pinning);
        } catch (const emergency::EmergencyDeclarationRejected &) {
            refused = true;
        }
        co_return !refused;
    }

private:
    std::shared_ptr<emergency::EmergencyTrustStore> m_store;
};

} // namespace

EmergencyChatTrust::EmergencyChatTrust(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    std::string accountId, std::function<bool()> alive)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_session(std::move(session))
    , m_accountId(std::move(accountId))
    , m_alive(std::move(alive))
{ }

bool EmergencyChatTrust::usable() const
{
    // The order matters: the session pointer is tested before it is used, and the local key before
    // its size. Callers may read identity() without a check right after this returns true.
    return !m_closed && m_alive() && m_session && m_session->valid()
        && m_session->accountId() == m_accountId && m_session->identity() && m_session->localKey()
        && m_session->localKey()->size() == 32;
}

chats::ChatEmergencyDeclarations EmergencyChatTrust::declarations(std::function<void()> changed)
{
    chats::ChatEmergencyDeclarations out;
    out.valid = [](const chats::Json &frame, const std::string &peer) {
        return decoded(frame, peer).has_value();
    };
    // The chat service may keep this function longer than the object lives; with a weak pointer it
    // then yields no trust instead of keeping the object alive.
    const std::weak_ptr<EmergencyChatTrust> weak = weak_from_this();
    out.trust = [weak]() -> QCoro::Task<std::shared_ptr<chats::ChatEmergencyTrust>> {
        std::shared_ptr<chats::ChatEmergencyTrust> trust;
        const auto self = weak.lock();
        if (!self)
            co_return trust;
        const auto store = co_await self->open();
        if (store)
            trust = std::make_shared<TrustAdapter>(store);
        co_return trust;
    };
    out.changed = std::move(changed);
    return out;
}

QCoro::Task<std::shared_ptr<emergency::EmergencyTrustStore>> EmergencyChatTrust::open()
{
    // Keeps the object, and so its members, alive through the waits below.
    const auto self = shared_from_this();
    if (!usable())
        co_return TrustPtr();
    // Copies: g++ 12 moves from a member that co_return names.
    if (const auto kept = m_trust; kept && !kept->closed())
        co_return kept;
    const auto key
        = emergency::EmergencyTrustStore::storageKey(m_accountId, m_session->identity()->deviceId);
    // A missing or empty entry means this device has no trust store, and none is created here.
    const auto held = co_await m_keychain->read(key);
    if (!held || held->empty() || !usable())
        co_return TrustPtr();
    // The store kept in m_trust is given this test, so a strong pointer to the owner could make
    // the two hold each other.
    const std::function<bool()> current = [weak = weak_from_this()] {
        const auto owner = weak.lock();
        return owner && owner->usable();
    };
    auto opening = emergency::EmergencyTrustStore::open(m_keychain, m_barrier, m_session, current);
    auto opened = co_await std::move(opening);
    // Nobody else has seen this store yet, so it must be closed here.
    if (!usable()) {
        opened->close();
        co_return TrustPtr();
    }
    if (const auto kept = m_trust; kept && !kept->closed()) {
        // Opened beside another caller: the first one kept serves both.
        opened->close();
        co_return kept;
    }
    m_trust = opened;
    co_return opened;
}

QCoro::Task<void> EmergencyChatTrust::close()
{
    // Set first, so that an open() still waiting finds usable() false when it resumes and closes
    // its own store.
    m_closed = true;
    if (const auto trust = std::exchange(m_trust, nullptr))
        trust->close();
    co_return;
}

} // namespace app
