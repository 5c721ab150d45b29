/*
 * Ties one account's call keys in the local store to the certificates it publishes. Preparing a
 * peer writes its entry, loads it back, publishes the certificate and finally records a
 * fingerprint of the inputs, which lets an unchanged state be skipped. Forgetting a peer raises
 * its generation, which a running preparation compares after its waits. The offer methods load the
 * same entry and check the peer's certificate against the remote key kept there. The object must
 * be owned by a shared_ptr, because the coroutines call shared_from_this.
 */
#include "features/calls/keys/background_call_keys.h"

#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "features/calls/keys/call_key_certificate.h"

#include <sigproto/errors.h>
#include <sigproto/keys.h>

namespace calls {

BackgroundCallKeys::BackgroundCallKeys(std::string accountId, std::shared_ptr<CallKeyStore> store,
    std::shared_ptr<CallKeysGateway> api)
    : m_accountId(std::move(accountId))
    , m_store(std::move(store))
    , m_api(std::move(api))
{ }

// A peer never forgotten reads as 0 without gaining a map entry; the first forget makes it 1, so a
// preparation started at 0 no longer matches.
std::uint64_t BackgroundCallKeys::generation(const std::string &peerId) const
{
    const auto found = m_generations.find(peerId);
    return found == m_generations.end() ? 0 : found->second;
}

QCoro::Task<void> BackgroundCallKeys::prepare(std::string peerId, core::SecretBytes chatIdentity,
    std::vector<std::uint8_t> remote, bool verified, Current current)
{
    const auto self = shared_from_this();
    const auto started = generation(peerId);
    const CallKeyStore::Liveness live = [self, peerId, started, current] {
        return current() && self->generation(peerId) == started;
    };
    if (!live())
        co_return;
    std::string fingerprint;
    try {
        const auto own = sigproto::IdentityKeyPair::deserialize(chatIdentity.view());
        // Base64 has no colon, so the joined parts stay distinct. This must be built before
        // chatIdentity and remote are moved into the store call.
        fingerprint = core::base64::encode(own.public_key().serialize()) + ":"
            + core::base64::encode(remote) + ":" + (verified ? "true" : "false");
    } catch (const sigproto::Error &) {
        throw core::FormatError("chat identity is no key pair");
    }
    if (const auto found = m_fingerprints.find(peerId);
        found != m_fingerprints.end() && found->second == fingerprint)
        co_return; // this state is already prepared and published

    co_await m_store->prepare(
        m_accountId, peerId, std::move(chatIdentity), std::move(remote), verified, live);
    if (!live())
        co_return;
    auto material = co_await m_store->load(m_accountId, peerId);
    if (!material || !live())
        co_return;
    // Publishing needs the certificate alone, so it is copied out and the key material disposed of
    // before waiting on the gateway.
    const auto certificate = material->certificate;
    material->dispose();
    co_await m_api->publish(peerId, certificate);
    // Recorded after publish returns, so a throw leaves the next call free to try again. Without
    // the check, a forget during publishing would have its erased fingerprint put back, and a
    // later prepare would skip a peer whose entry is gone.
    if (live())
        m_fingerprints[peerId] = fingerprint;
}

QCoro::Task<std::optional<OutgoingCallKeys>> BackgroundCallKeys::outgoing(std::string peerId)
{
    const auto self = shared_from_this();
    auto material = co_await m_store->load(m_accountId, peerId);
    if (!material)
        co_return std::nullopt;
    const auto theirs = co_await m_api->get(peerId);
    if (!theirs)
        co_return std::nullopt;
    // Here the peer is the issuer and this account the one certified for, the reverse of our own
    // certificate. A bad certificate throws, whereas missing keys give nullopt.
    auto remote = CallKeyCertificate::verify(*theirs, peerId, m_accountId, material->remote);
    co_return OutgoingCallKeys {material->certificate, std::move(material->identity),
        std::move(remote), material->verified};
}

QCoro::Task<std::optional<IncomingCallKeys>> BackgroundCallKeys::incoming(
    std::string peerId, std::string certificate)
{
    const auto self = shared_from_this();
    auto material = co_await m_store->load(m_accountId, peerId);
    if (!material)
        co_return std::nullopt;
    auto remote = CallKeyCertificate::verify(certificate, peerId, m_accountId, material->remote);
    co_return IncomingCallKeys {
        std::move(material->identity), std::move(remote), material->verified};
}

QCoro::Task<void> BackgroundCallKeys::forget(std::string peerId)
{
    const auto self = shared_from_this();
    // Raised before the first wait, so a preparation queued in the store behind this removal finds
    // itself outdated and does not write the entry again.
    ++m_generations[peerId];
    m_fingerprints.erase(peerId);
    co_await m_store->remove(m_accountId, peerId);
}

QCoro::Task<void> BackgroundCallKeys::retain(std::set<std::string> keep)
{
    const auto self = shared_from_this();
    const auto stored = co_await m_store->peers(m_accountId);
    for (const auto &peer : stored) {
        if (!keep.contains(peer))
            co_await forget(peer);
    }
}

} // namespace calls
