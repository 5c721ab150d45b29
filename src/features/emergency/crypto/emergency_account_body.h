#pragma once

// The plaintext body of the shared emergency account store, byte by byte (all integers unsigned
// big-endian), and the texts its signature and key are bound to. Pure layout: no keys are
// judged here.

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emergency::account_body {

inline constexpr std::size_t kHeaderSize = 146; // format, version, three keys, trust length
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMinPlaintext = kHeaderSize + kSignatureSize; // 210
inline constexpr std::size_t kMaxPeerTrust = 16'777'216;
inline constexpr std::size_t kMaxReceiverState = 3'145'728;
inline constexpr std::size_t kSettingsKeySize = 32;
inline constexpr std::size_t kRootSeedSize = 32;
inline constexpr std::size_t kRecipientKeyPairSize = 69;

struct Fields
{
    std::uint64_t activeVersion = 0;
    std::span<const std::uint8_t> settingsKey;
    std::span<const std::uint8_t> rootSeed;
    std::span<const std::uint8_t> recipientKeyPair;
    std::span<const std::uint8_t> peerTrust;
    std::span<const std::uint8_t> receiverState; // empty: format 1
};

// The body proper (without the signature); format 2 exactly when a receiver state is given.
core::SecretBytes write(const Fields &fields);
// The fields of a whole plaintext (body and signature), views into it; none when its format
// byte, lengths or size break the layout.
std::optional<Fields> read(std::span<const std::uint8_t> plaintext);

// "vesk/emergency-account-store/1|<account>|<generation>|<version>"
std::string context(std::string_view accountId, std::int64_t generation, std::int64_t version);
// "vesk/emergency-account-store/1|<account>|<generation>|key": no version, so one key serves a
// generation and the version is bound through the associated data.
std::string keyLabel(std::string_view accountId, std::int64_t generation);
// The signed message: the context's length (4 bytes), the context, the body proper.
core::SecretBytes signedMessage(std::string_view context, std::span<const std::uint8_t> body);

} // namespace emergency::account_body
