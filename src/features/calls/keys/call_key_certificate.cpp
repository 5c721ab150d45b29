/*
 * Derives a separate call key pair for a peer from the chat identity and has the chat key sign it
 * together with both account ids. Creation and verification build the signed bytes through the
 * same helper, so its layout must stay identical on both sides. Verification reports malformed,
 * mismatched and wrongly signed certificates with one and the same failure. Wrapping puts a
 * certificate and an offer into one JSON text; unwrapping checks only the shape, so the
 * certificate inside still has to be verified.
 */
#include "features/calls/keys/call_key_certificate.h"

#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "features/calls/crypto/call_crypto_parts.h"
#include "features/calls/domain/call_failure.h"

#include <sigproto/errors.h>

namespace calls {

using namespace detail;

namespace {

// One label goes into key derivation and the other into the signed bytes. Changing the first
// yields different pairwise keys; changing the second makes existing signatures fail.
constexpr std::string_view kIndependentIdentityLabel = "vesk/call-independent-identity/1";
constexpr std::string_view kDelegationLabel = "vesk/call-identity-delegation/1";

// Issuer comes before peer, so a delegation from A for B does not pass as one from B for A.
ByteVector delegation(const std::string &issuerId, const std::string &peerId, ByteSpan key)
{
    ByteVector out;
    append(out, kDelegationLabel);
    append(out, uuidBytes(issuerId));
    append(out, uuidBytes(peerId));
    append(out, key);
    return out;
}

CallFailure notCertified()
{
    return CallFailure("Ключ звонков не подтверждён ключом собеседника.");
}

CallFailure damagedOffer()
{
    return CallFailure("Предложение звонка повреждено.");
}

// A text that names a member twice holds more members than it shows once read, and two readers
// keeping the first and the last would take two different values from it: it is no JSON object.
Json objectOrDiscarded(std::string_view text)
{
    // A JSON exception becomes a discarded value, which lets both callers refuse bad syntax and a
    // non-object in one test.
    try {
        return core::parseBoundedJsonOnce<Json>(text);
    } catch (const Json::exception &) {
        return Json(Json::value_t::discarded);
    }
}

} // namespace

CallKeyPair CallKeyCertificate::create(
    const std::string &ownId, const std::string &peerId, std::span<const std::uint8_t> chatIdentity)
{
    const auto chat = identityKeyPair(chatIdentity);
    // The salt is the own id followed by the peer id, so one chat identity leads to a different
    // pairwise key for each peer.
    ByteVector salt = uuidBytes(ownId);
    append(salt, uuidBytes(peerId));
    const auto privateBytes = chat.private_key().serialize();
    auto derived = derive(privateBytes.view(), salt, kIndependentIdentityLabel, 32);
    auto pairwisePrivate = sigproto::PrivateKey::deserialize(derived.view());
    // The raw private bytes are let go as soon as the key object has been built from them, not at
    // the end of the function.
    derived = sigproto::SecretBytes();
    const auto pairwisePublic = pairwisePrivate.public_key();
    const sigproto::IdentityKeyPair pairwise(pairwisePublic, std::move(pairwisePrivate));
    const auto key = pairwisePublic.serialize();
    // Signed with the chat key, not the pairwise one: the peer already holds the chat public key
    // and can check the delegation against it.
    const auto signature = sign(chat, delegation(ownId, peerId, key));

    Json certificate = Json::object();
    // verify insists on exactly these five members, so adding a sixth here would make it refuse
    // the certificate.
    certificate["v"] = 1;
    certificate["a"] = ownId;
    certificate["p"] = peerId;
    certificate["k"] = core::base64::encode(key);
    certificate["s"] = core::base64::encode(signature);
    const auto serialized = pairwise.serialize();
    return {core::SecretBytes(serialized.view()), certificate.dump()};
}

std::vector<std::uint8_t> CallKeyCertificate::verify(const std::string &certificate,
    const std::string &issuerId, const std::string &peerId, std::span<const std::uint8_t> issuerKey)
{
    // Tested before parsing, so an oversized text costs no parse: 2048 bytes still pass, 2049 do
    // not.
    if (certificate.size() > kMaxLength)
        throw notCertified();
    const auto object = objectOrDiscarded(certificate);
    if (object.is_discarded() || !object.is_object() || object.size() != 5)
        throw notCertified();
    const auto text = [&](const char *name) -> std::string {
        const auto found = object.find(name);
        if (found == object.end() || !found->is_string())
            throw notCertified();
        return found->get<std::string>();
    };
    // The ids are compared as text, so the same UUID in another letter case is refused. A version
    // written as 1.0 is refused too, since it is not a JSON integer.
    const auto v = object.find("v");
    if (v == object.end() || !v->is_number_integer() || *v != 1 || text("a") != issuerId
        || text("p") != peerId)
        throw notCertified();
    const auto key = core::base64::decode(text("k"));
    const auto signature = core::base64::decode(text("s"));
    if (!key || key->size() != kPublicKeySize || !signature || signature->size() != kSignatureSize)
        throw notCertified();
    // The first call's result is unused; it is there so that a certified key that cannot be parsed
    // fails now and not when it is later used.
    try {
        publicKey(*key);
        if (!publicKey(issuerKey).verify(delegation(issuerId, peerId, *key), *signature))
            throw notCertified();
    } catch (const CallFailure &) {
        throw notCertified();
    }
    return *key;
}

std::string CallKeyCertificate::wrapOffer(const std::string &offer, const std::string &certificate)
{
    Json wrapped = Json::object();
    wrapped["v"] = 3;
    wrapped["certificate"] = certificate;
    wrapped["offer"] = offer;
    return wrapped.dump();
}

std::optional<WrappedOffer> CallKeyCertificate::unwrapOffer(const std::string &offer)
{
    // An opening brace is no Base64 character, so the first character alone tells the two forms
    // apart. Past this point a defect throws and never falls back to a plain offer. The empty test
    // also guards front().
    if (offer.empty() || offer.front() != '{')
        return std::nullopt;
    const auto object = objectOrDiscarded(offer);
    if (object.is_discarded() || !object.is_object() || object.size() != 3)
        throw damagedOffer();
    const auto v = object.find("v");
    const auto certificate = object.find("certificate");
    const auto inner = object.find("offer");
    if (v == object.end() || !v->is_number_integer() || *v != 3 || certificate == object.end()
        || !certificate->is_string() || inner == object.end() || !inner->is_string())
        throw damagedOffer();
    return WrappedOffer {certificate->get<std::string>(), inner->get<std::string>()};
}

} // namespace calls
