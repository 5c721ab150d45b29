/*
 * Carries out the call handshake, from offer through openOffer and answer to openAnswer, and
 * leaves each side with a frame channel. The first shared secret comes from the caller's one-time
 * key and the callee's identity key and protects the offer; the second comes from the one-time
 * keys of both sides, and the two together give the session keys. PendingOffer and IncomingOffer
 * carry the secrets between the steps and are disposed once the session keys exist, so each yields
 * at most one channel. Both sides rebuild the signed context from their own ids, so a mismatch in
 * call or people fails the signature check.
 */
#include "features/calls/crypto/call_crypto.h"

#include "core/encoding/base64.h"
#include "features/calls/crypto/call_crypto_parts.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/sdp/call_sdp.h"

#include <QDateTime>
#include <limits>
#include <sodium.h>

namespace calls {

using namespace detail;

namespace {

std::int64_t systemMilliseconds()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The same bytes are bound to the box and covered by the signature. The order is part of the wire
// format, so changing it makes offers unreadable to a peer that still uses the old order. Callers
// here are named before callees, the reverse of the parameter order in offer() and openOffer().
ByteVector offerContext(std::string_view label, const std::string &callId,
    const std::string &callerId, const std::string &calleeId, ByteSpan offerKey, ByteSpan stamp)
{
    ByteVector out;
    append(out, label);
    append(out, uuidBytes(callId));
    append(out, uuidBytes(callerId));
    append(out, uuidBytes(calleeId));
    append(out, offerKey);
    append(out, stamp);
    return out;
}

// The callee comes first here because it is the sender. Including the offer key ties the answer to
// one particular offer, so an answer to another offer for the same call does not verify.
ByteVector answerContext(const std::string &callId, const std::string &calleeId,
    const std::string &callerId, ByteSpan offerKey, ByteSpan answerKey)
{
    ByteVector out;
    append(out, kAnswerLabel);
    append(out, uuidBytes(callId));
    append(out, uuidBytes(calleeId));
    append(out, uuidBytes(callerId));
    append(out, offerKey);
    append(out, answerKey);
    return out;
}

// The signature covers the sealed box, not the plaintext, so a receiver can check who sent it
// before decrypting anything.
ByteVector signedPart(const ByteVector &associated, ByteSpan box)
{
    ByteVector out = associated;
    append(out, box);
    return out;
}

// Bytes 0..31 carry caller to callee, 32..63 callee to caller.
struct SessionKeys
{
    sigproto::SecretBytes callerToCallee;
    sigproto::SecretBytes calleeToCaller;
};

// Joins the secrets in a fixed order, first then second, and stretches them to 64 bytes with the
// call id as salt; both sides must use the same order to get the same keys. Since the second
// secret comes from two one-time keys, an identity key alone is not enough to derive the result.
SessionKeys sessionKeys(
    const std::string &callId, const sigproto::SecretBytes &first, sigproto::SecretBytes second)
{
    sigproto::SecretBytes material(first.size() + second.size());
    std::copy(first.view().begin(), first.view().end(), material.data());
    std::copy(second.view().begin(), second.view().end(), material.data() + first.size());
    // Already copied into the joined material, so this copy is dropped before the derivation.
    second = sigproto::SecretBytes();
    const auto output = derive(material.view(), uuidBytes(callId), kSessionLabel, 64);
    return {sigproto::SecretBytes(output.view().subspan(0, 32)),
        sigproto::SecretBytes(output.view().subspan(32, 32))};
}

std::string sdpOf(const Json &plaintext, const char *failure)
{
    const auto found = plaintext.find("sdp");
    if (found == plaintext.end() || !found->is_string())
        throw CallFailure(failure);
    return found->get<std::string>();
}

Json sdpObject(const std::string &text)
{
    Json object = Json::object();
    object["sdp"] = text;
    return object;
}

// Whole seconds since the epoch, big-endian, truncated toward zero like the division it is.
ByteVector stampOf(std::int64_t milliseconds)
{
    ByteVector out;
    appendBigEndian(out, static_cast<std::uint64_t>(milliseconds / 1000));
    return out;
}

// Expects exactly eight bytes, which openOffer checks first; with more, the leading ones would be
// shifted out unnoticed. A top bit that is set gives a negative number, which the age check has to
// handle.
std::int64_t secondsOf(ByteSpan stamp)
{
    std::uint64_t value = 0;
    for (const auto byte : stamp)
        value = value << 8 | byte;
    return static_cast<std::int64_t>(value);
}

} // namespace

CallCrypto::CallCrypto(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(systemMilliseconds))
{
    // libsodium returns 1 when it is already initialised, so only a negative result is a failure
    // and several instances can be made.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

QCoro::Task<std::shared_ptr<CallCrypto>> CallCrypto::create(Clock clock)
{
    co_return std::make_shared<CallCrypto>(std::move(clock));
}

SealedOffer CallCrypto::offer(const std::string &callId, const std::string &calleeId,
    const std::string &callerId, ByteSpan callerIdentity, ByteSpan calleePublic,
    const std::string &text, bool video) const
{
    // openOffer refuses a video offer without a video track, so the caller is told now and not
    // after sending it.
    if (video && !CallSdp::hasVideo(text))
        throw CallFailure("Видеозвонок не содержит видеодорожку.");
    // The label goes into both the key derivation and the signed context. The envelope's version
    // is not signed itself, but changing it from 1 to 2 selects the other label and the signature
    // no longer matches.
    const auto label = video ? kVideoOfferLabel : kAudioOfferLabel;
    const auto identity = identityKeyPair(callerIdentity);
    sigproto::SystemRng rng;
    auto ephemeral = sigproto::PrivateKey::generate(rng);
    const auto callee = publicKey(calleePublic);
    const auto offerKey = ephemeral.public_key().serialize();
    // Read once, because the envelope and the signed context must carry identical bytes.
    const auto stamp = stampOf(m_clock());

    auto first = agree(ephemeral, callee);
    const auto associated = offerContext(label, callId, callerId, calleeId, offerKey, stamp);
    // The lambda limits the life of the box key to the sealing itself.
    const auto box = [&] {
        const auto key = derive(first.view(), uuidBytes(callId), label, 32);
        return seal(key.view(), sdpObject(text), associated);
    }();
    const auto signature = sign(identity, signedPart(associated, box));

    Json envelope = Json::object();
    envelope["v"] = video ? 2 : 1;
    envelope["ek"] = core::base64::encode(offerKey);
    envelope["ts"] = core::base64::encode(stamp);
    envelope["box"] = core::base64::encode(box);
    envelope["sig"] = core::base64::encode(signature);

    // openAnswer needs the one-time private key for the second agreement, and the ids and offer
    // key to rebuild the answer's context.
    PendingOffer pending;
    pending.m_callId = callId;
    pending.m_callerId = callerId;
    pending.m_calleeId = calleeId;
    pending.m_ephemeral = std::move(ephemeral);
    pending.m_offerKey = offerKey;
    pending.m_firstSecret = std::move(first);
    return {encodeBase64Json(envelope), std::move(pending)};
}

OpenedOffer CallCrypto::openOffer(const std::string &callId, const std::string &calleeId,
    const std::string &callerId, ByteSpan calleeIdentity, const std::string &offerText,
    ByteSpan callerPublic, std::chrono::seconds maxAge) const
{
    const auto envelope = decodeBase64Json(offerText);
    if (!envelope)
        throw CallFailure("Данные звонка повреждены.");
    const auto v = envelope->find("v");
    if (v == envelope->end() || !v->is_number_integer())
        throw CallFailure("Данные звонка повреждены.");
    // A well-formed but unknown version gets its own message, apart from damaged data.
    if (*v != 1 && *v != 2)
        throw CallFailure("Версия видеозвонка не поддерживается.");
    const bool video = *v == 2;
    const auto label = video ? kVideoOfferLabel : kAudioOfferLabel;
    const auto offerKey = base64Member(*envelope, "ek");
    const auto stamp = base64Member(*envelope, "ts");
    const auto box = base64Member(*envelope, "box");
    const auto signature = base64Member(*envelope, "sig");

    const auto associated = offerContext(label, callId, callerId, calleeId, offerKey, stamp);
    // Checked before the stamp is interpreted and before the callee's private key is used, so
    // everything below works on data the caller signed.
    verify(callerPublic, signedPart(associated, box), signature);

    if (stamp.size() != 8)
        throw CallFailure("Предложение звонка повреждено.");
    // Milliseconds either way; a stamp too far out to count in milliseconds is out of date.
    const auto seconds = secondsOf(stamp);
    // Half the range is left free so that the subtractions below cannot overflow: the limit is
    // about 4.6e15 seconds, or 4.6e18 milliseconds, against a maximum of about 9.2e18.
    constexpr auto kLimit = std::numeric_limits<std::int64_t>::max() / 1000 / 2;
    const auto now = m_clock();
    const auto maxAgeMs = std::chrono::milliseconds(maxAge).count();
    // A short age limit narrows the allowance for the future as well: with 30 seconds, a stamp may
    // be 30 and not 60 seconds ahead.
    const auto skewMs = std::min(maxAgeMs, std::chrono::milliseconds(kMaxClockSkew).count());
    // The range tests come first so that the multiplications run only on values that fit. With the
    // default limit, a stamp 300 seconds old passes, one 301 seconds old is refused, and so is one
    // 61 seconds ahead.
    if (seconds > kLimit || seconds < -kLimit || now - seconds * 1000 > maxAgeMs
        || seconds * 1000 - now > skewMs)
        throw CallFailure("Предложение звонка устарело.");

    const auto identity = identityKeyPair(calleeIdentity);
    // Gives the same secret as the caller's agreement, reached from the other pair of halves: the
    // callee's private key and the caller's one-time public key.
    auto first = agree(identity.private_key(), publicKey(offerKey));
    const auto key = derive(first.view(), uuidBytes(callId), label, 32);
    const auto plaintext = open(key.view(), box, associated);
    auto sdp = sdpOf(plaintext, "Предложение звонка повреждено.");
    if (video && !CallSdp::hasVideo(sdp))
        throw CallFailure("Видеозвонок не содержит видеодорожку.");

    IncomingOffer incoming;
    incoming.m_callId = callId;
    incoming.m_callerId = callerId;
    incoming.m_calleeId = calleeId;
    incoming.m_offerKey = offerKey;
    incoming.m_firstSecret = std::move(first);
    return {std::move(sdp), std::move(incoming)};
}

SealedAnswer CallCrypto::answer(
    ByteSpan calleeIdentity, IncomingOffer &incoming, const std::string &description) const
{
    // A disposed record no longer has its first secret, so an offer can be answered only once.
    if (incoming.disposed())
        throw CallFailure("Данные звонка повреждены.");
    const auto identity = identityKeyPair(calleeIdentity);
    sigproto::SystemRng rng;
    const auto ephemeral = sigproto::PrivateKey::generate(rng);
    const auto offerKey = publicKey(incoming.m_offerKey);
    const auto answerKey = ephemeral.public_key().serialize();
    auto second = agree(ephemeral, offerKey);
    auto keys = sessionKeys(incoming.m_callId, incoming.m_firstSecret, std::move(second));
    // The ids and the offer key are still read below, so dispose() may drop the secret but must
    // leave those in place.
    incoming.dispose();

    const auto associated = answerContext(incoming.m_callId, incoming.m_calleeId,
        incoming.m_callerId, incoming.m_offerKey, answerKey);
    // The caller can derive this key only after reading the answer key, which is why that key
    // travels in the clear in the envelope, protected by the signature.
    const auto box = seal(keys.calleeToCaller.view(), sdpObject(description), associated);
    const auto signature = sign(identity, signedPart(associated, box));

    Json envelope = Json::object();
    envelope["v"] = 1;
    envelope["ek"] = core::base64::encode(answerKey);
    envelope["box"] = core::base64::encode(box);
    envelope["sig"] = core::base64::encode(signature);
    // The channel takes its sending key first, so the callee passes callee-to-caller here and
    // openAnswer passes the two the other way round.
    return {encodeBase64Json(envelope),
        CallChannel(
            incoming.m_callId, std::move(keys.calleeToCaller), std::move(keys.callerToCallee))};
}

OpenedAnswer CallCrypto::openAnswer(
    PendingOffer &pending, const std::string &answerText, ByteSpan calleePublic) const
{
    if (pending.disposed())
        throw CallFailure("Данные звонка повреждены.");
    const auto envelope = decodeBase64Json(answerText);
    // The default iterator is only a placeholder: the test below looks at the envelope first and
    // never compares it.
    const auto v = envelope ? envelope->find("v") : Json::const_iterator();
    if (!envelope || v == envelope->end() || !v->is_number_integer() || *v != 1)
        throw CallFailure("Данные звонка повреждены.");
    const auto answerKey = base64Member(*envelope, "ek");
    const auto box = base64Member(*envelope, "box");
    const auto signature = base64Member(*envelope, "sig");

    const auto associated = answerContext(
        pending.m_callId, pending.m_calleeId, pending.m_callerId, pending.m_offerKey, answerKey);
    // A bad signature throws while the pending offer is still intact, so the genuine answer can
    // still be opened afterwards. Past dispose() a failure uses the offer up.
    verify(calleePublic, signedPart(associated, box), signature);
    auto second = agree(*pending.m_ephemeral, publicKey(answerKey));
    auto keys = sessionKeys(pending.m_callId, pending.m_firstSecret, std::move(second));
    const auto callId = pending.m_callId;
    pending.dispose();

    // The session keys wipe themselves if the box does not open, so no channel outlives a
    // failed answer.
    const auto plaintext = open(keys.calleeToCaller.view(), box, associated);
    auto sdp = sdpOf(plaintext, "Ответ на звонок повреждён.");
    return {std::move(sdp),
        CallChannel(callId, std::move(keys.callerToCallee), std::move(keys.calleeToCaller))};
}

std::vector<std::uint8_t> CallCrypto::newMediaKey()
{
    // Being static, this can run before any instance has initialised the library.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    std::vector<std::uint8_t> key(32);
    randombytes_buf(key.data(), key.size());
    return key;
}

} // namespace calls
