/*
 * Keeps an account's call keys in the keychain as one JSON object with a member per peer. Changing
 * one peer rewrites the whole object, so the operations hold a shared gate from their first read
 * to their last; otherwise two overlapping changes could each write back a copy lacking the
 * other's. Writes and deletions are read back and throw when the keychain does not show the
 * expected result. Loading trusts no entry as it stands: it checks the certificate again and
 * matches it to the stored key pair. The object must be owned by a shared_ptr.
 */
#include "features/calls/keys/call_key_store.h"

#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "features/calls/keys/call_key_certificate.h"

#include <nlohmann/json.hpp>
#include <sigproto/errors.h>
#include <sigproto/keys.h>
#include <sodium.h>

namespace calls {

namespace {

using Json = nlohmann::ordered_json;

// A missing record reads as an empty object, so the first prepare needs no special case. Text that
// is present but malformed throws, which keeps prepare and remove from overwriting it as if it
// were empty.
QCoro::Task<Json> readRecord(std::shared_ptr<core::KeyValueStore> keychain, std::string key)
{
    const auto text = co_await keychain->read(key);
    if (!text)
        co_return Json::object();
    auto record = Json::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object())
        throw core::FormatError("stored call keys are not a JSON object");
    co_return record;
}

// The error names the missing member and leaves out the entry's contents, which include a private
// key.
std::string member(const Json &entry, const char *name)
{
    const auto found = entry.find(name);
    if (found == entry.end() || !found->is_string())
        throw core::FormatError("call key entry lacks its " + std::string(name));
    return found->get<std::string>();
}

std::vector<std::uint8_t> decoded(const Json &entry, const char *name)
{
    auto bytes = core::base64::decode(member(entry, name));
    if (!bytes)
        throw core::FormatError("call key entry's " + std::string(name) + " is not Base64");
    return std::move(*bytes);
}

} // namespace

CallKeyStore::CallKeyStore(std::shared_ptr<core::KeyValueStore> keychain)
    : m_keychain(std::move(keychain))
{ }

std::string CallKeyStore::key(const std::string &accountId)
{
    // Changing this prefix would leave the records already stored out of reach.
    return "zemaro.calls.keys.v1." + accountId;
}

QCoro::Task<std::optional<CallKeyMaterial>> CallKeyStore::load(
    std::string accountId, std::string peerId)
{
    const auto self = shared_from_this();
    co_await m_gate.acquire();
    // Taken right after the gate is acquired and held to the end of the coroutine, so early
    // returns and throws give the gate up as well.
    const chats::SerialHold hold(m_gate);
    const auto entryKey = key(accountId);
    const auto record = co_await readRecord(m_keychain, entryKey);
    const auto entry = record.find(peerId);
    if (entry == record.end())
        co_return std::nullopt;
    if (!entry->is_object())
        throw core::FormatError("call key entry is not a JSON object");

    CallKeyMaterial material;
    {
        auto identityBytes = decoded(*entry, "identity");
        material.identity = core::SecretBytes(identityBytes);
        // The decoded private key sits in an ordinary vector, which would be freed with its
        // contents intact, so it is zeroed once the secret buffer has been built from it.
        sodium_memzero(identityBytes.data(), identityBytes.size());
    }
    material.certificate = member(*entry, "certificate");
    // This is our own certificate, so this account is the issuer and the chat public key saved
    // under "own" checks the signature. A failure here surfaces as a CallFailure, not as the
    // FormatError of the neighbouring checks.
    const auto certified = CallKeyCertificate::verify(
        material.certificate, accountId, peerId, decoded(*entry, "own"));
    try {
        const auto pair = sigproto::IdentityKeyPair::deserialize(material.identity.view());
        // Catches an entry whose key pair and certificate are each valid but do not belong
        // together.
        if (pair.public_key().serialize() != certified)
            throw core::FormatError("call key entry does not match its certificate");
    } catch (const sigproto::Error &) {
        throw core::FormatError("call key entry holds no key pair");
    }
    material.remote = decoded(*entry, "remote");
    const auto verified = entry->find("verified");
    // Only a JSON true counts: a missing member, the number 1 or the string "true" all read as not
    // verified.
    material.verified = verified != entry->end() && *verified == true;
    co_return material;
}

QCoro::Task<void> CallKeyStore::prepare(std::string accountId, std::string peerId,
    core::SecretBytes chatIdentity, std::vector<std::uint8_t> remote, bool verified, Liveness live)
{
    const auto self = shared_from_this();
    co_await m_gate.acquire();
    const chats::SerialHold hold(m_gate);
    const auto entryKey = key(accountId);
    // The peer may have been forgotten while this call waited for the gate.
    if (!live())
        co_return;
    auto record = co_await readRecord(m_keychain, entryKey);
    const auto created = CallKeyCertificate::create(accountId, peerId, chatIdentity.view());
    std::vector<std::uint8_t> own;
    try {
        // The chat public key is saved with the entry so that load can verify the certificate
        // without the chat identity.
        own = sigproto::IdentityKeyPair::deserialize(chatIdentity.view()).public_key().serialize();
    } catch (const sigproto::Error &) {
        throw core::FormatError("chat identity is no key pair");
    }
    Json entry = Json::object();
    entry["identity"] = core::base64::encode(created.identity.view());
    entry["certificate"] = created.certificate;
    entry["own"] = core::base64::encode(own);
    entry["remote"] = core::base64::encode(remote);
    entry["verified"] = verified;
    // Replaces an earlier entry of this peer and leaves the other peers' entries as they were
    // read.
    record[peerId] = std::move(entry);
    const auto text = record.dump();
    // Asked again because reading the record suspended. If the peer is forgotten after this point,
    // its removal waits at the gate until this write is done and then deletes the entry.
    if (!live())
        co_return;
    co_await m_keychain->write(entryKey, text);
    const auto back = co_await m_keychain->read(entryKey);
    // A read that finds nothing compares unequal too, so a lost write is reported like an altered
    // one.
    if (back != text)
        throw core::FormatError("Call key readback failed");
}

QCoro::Task<void> CallKeyStore::remove(std::string accountId, std::string peerId)
{
    const auto self = shared_from_this();
    co_await m_gate.acquire();
    const chats::SerialHold hold(m_gate);
    const auto entryKey = key(accountId);
    auto record = co_await readRecord(m_keychain, entryKey);
    // Erasing an unknown peer changes nothing, yet the record is still written: with nothing
    // stored before, the keychain ends up holding "{}".
    record.erase(peerId);
    const auto text = record.dump();
    co_await m_keychain->write(entryKey, text);
    const auto back = co_await m_keychain->read(entryKey);
    if (back != text)
        throw core::FormatError("Call key removal readback failed");
}

// Deletes the account's whole record without parsing it, so this also works on a record that the
// other operations refuse as malformed.
QCoro::Task<void> CallKeyStore::clear(std::string accountId)
{
    const auto self = shared_from_this();
    co_await m_gate.acquire();
    const chats::SerialHold hold(m_gate);
    const auto entryKey = key(accountId);
    co_await m_keychain->remove(entryKey);
    const auto left = co_await m_keychain->read(entryKey);
    if (left)
        throw core::FormatError("Call key deletion failed");
}

// Lists member names without checking the entries, so a peer whose entry no longer loads is still
// listed and can be removed.
QCoro::Task<std::set<std::string>> CallKeyStore::peers(std::string accountId)
{
    const auto self = shared_from_this();
    co_await m_gate.acquire();
    const chats::SerialHold hold(m_gate);
    const auto entryKey = key(accountId);
    const auto record = co_await readRecord(m_keychain, entryKey);
    std::set<std::string> out;
    for (const auto &[peer, entry] : record.items())
        out.insert(peer);
    co_return out;
}

} // namespace calls
