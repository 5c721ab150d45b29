/*
 * Lays out and parses the plaintext of the account store, and builds the texts that its key and
 * signature are tied to. write() produces the body without a signature, while read() expects the
 * 64 signature bytes at the end and checks the lengths before it hands out views. Both rely on the
 * same fixed offsets, so a change to one must be made in the other.
 */
#include "features/emergency/crypto/emergency_account_body.h"

#include <cstring>

namespace emergency::account_body {
namespace {

constexpr std::string_view kPrefix = "vesk/emergency-account-store/1|";

// Fills from the last byte backwards: 300 in four bytes becomes 00 00 01 2C. Higher bits that do
// not fit are dropped.
void putBig(std::uint8_t *out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

std::uint64_t getBig(const std::uint8_t *in, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}

} // namespace

// The three key spans must hold at least 32, 32 and 69 bytes, as those amounts are copied whatever
// their length.
core::SecretBytes write(const Fields &f)
{
    const bool withState = !f.receiverState.empty();
    core::SecretBytes body(
        kHeaderSize + f.peerTrust.size() + (withState ? 4 + f.receiverState.size() : 0));
    std::uint8_t *out = body.data();
    out[0] = withState ? 2 : 1;
    // Offsets add up from the field sizes: 1 + 8 = 9, + 32 = 41, + 32 = 73, + 69 = 142, + 4 = 146,
    // the header size.
    putBig(out + 1, f.activeVersion, 8);
    std::memcpy(out + 9, f.settingsKey.data(), kSettingsKeySize);
    std::memcpy(out + 41, f.rootSeed.data(), kRootSeedSize);
    std::memcpy(out + 73, f.recipientKeyPair.data(), kRecipientKeyPairSize);
    putBig(out + 142, f.peerTrust.size(), 4);
    if (!f.peerTrust.empty())
        std::memcpy(out + kHeaderSize, f.peerTrust.data(), f.peerTrust.size());
    if (withState) {
        std::uint8_t *tail = out + kHeaderSize + f.peerTrust.size();
        putBig(tail, f.receiverState.size(), 4);
        std::memcpy(tail + 4, f.receiverState.data(), f.receiverState.size());
    }
    return body;
}

// The returned spans are valid as long as the plaintext buffer is.
std::optional<Fields> read(std::span<const std::uint8_t> p)
{
    if (p.size() < kMinPlaintext || (p[0] != 1 && p[0] != 2))
        return std::nullopt;
    const std::uint64_t trust = getBig(p.data() + 142, 4);
    if (trust > kMaxPeerTrust || kHeaderSize + trust + kSignatureSize > p.size())
        return std::nullopt;
    std::uint64_t state = 0;
    if (p[0] == 2) {
        // Format 2 has a second length field, which must lie inside the buffer before it is read.
        if (kHeaderSize + trust + 4 + kSignatureSize > p.size())
            return std::nullopt;
        state = getBig(p.data() + kHeaderSize + trust, 4);
        // A zero length is refused because write() expresses an empty state as format 1.
        if (state < 1 || state > kMaxReceiverState)
            return std::nullopt;
    }
    // The size must match exactly, so trailing bytes are refused. Format 2 with 10 trust and 5
    // state bytes takes 146 + 10 + 4 + 5 + 64 = 229.
    if (p.size() != kHeaderSize + trust + (p[0] == 2 ? 4 + state : 0) + kSignatureSize)
        return std::nullopt;
    Fields f;
    f.activeVersion = getBig(p.data() + 1, 8);
    f.settingsKey = p.subspan(9, kSettingsKeySize);
    f.rootSeed = p.subspan(41, kRootSeedSize);
    f.recipientKeyPair = p.subspan(73, kRecipientKeyPairSize);
    f.peerTrust = p.subspan(kHeaderSize, trust);
    if (p[0] == 2)
        f.receiverState = p.subspan(kHeaderSize + trust + 4, state);
    return f;
}

std::string context(std::string_view accountId, std::int64_t generation, std::int64_t version)
{
    return std::string(kPrefix) + std::string(accountId) + "|" + std::to_string(generation) + "|"
        + std::to_string(version);
}

// The last part is a word where context() ends in a number, so the two texts cannot coincide.
std::string keyLabel(std::string_view accountId, std::int64_t generation)
{
    return std::string(kPrefix) + std::string(accountId) + "|" + std::to_string(generation)
        + "|key";
}

// The length in front fixes where the context ends. Without it, "ab" with body "c" and "a" with
// body "bc" would give the same message.
core::SecretBytes signedMessage(std::string_view context, std::span<const std::uint8_t> body)
{
    core::SecretBytes message(4 + context.size() + body.size());
    putBig(message.data(), context.size(), 4);
    std::memcpy(message.data() + 4, context.data(), context.size());
    if (!body.empty())
        std::memcpy(message.data() + 4 + context.size(), body.data(), body.size());
    return message;
}

} // namespace emergency::account_body
