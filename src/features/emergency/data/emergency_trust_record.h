#pragma once

// The trust store's record and its portable peer-trust form: compact canonical JSON, peers and
// certificates in ascending identifier order, every identity and certificate verified by the
// trust rules when read.

#include "features/emergency/trust/pinned_emergency_identity.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace emergency {

class EmergencyKeyTrust;

struct EmergencyTrustPeer
{
    PinnedIdentityPtr identity;
    std::map<std::string, VerifiedCertificatePtr> certificates;
};
using EmergencyTrustPeers = std::map<std::string, EmergencyTrustPeer>;

// The last shared account store whose peer trust this device applied.
struct EmergencyAccountObservation
{
    std::int64_t generation = 0;
    std::int64_t version = 0;
    std::string rootPublicKey;
    std::string digest;
    bool operator==(const EmergencyAccountObservation &) const = default;
};

struct EmergencyTrustSnapshot
{
    std::int64_t sequence = 0;
    std::shared_ptr<const EmergencyTrustPeers> peers;
    std::optional<EmergencyAccountObservation> accountObservation;
};

namespace trust_record {

inline constexpr std::size_t kMaxPeers = 500;
inline constexpr std::size_t kMaxCertificates = 32;
inline constexpr std::size_t kMaxRecordBytes = 16777216;

// Version 2, with the observation or null.
std::string encode(const std::string &accountId, const std::string &deviceId,
    const EmergencyTrustSnapshot &snapshot);
// Versions 1 and 2; throws EmergencyFormatError (or the trust rules' errors) for anything else.
EmergencyTrustSnapshot decode(std::span<const std::uint8_t> text, const std::string &accountId,
    const std::string &deviceId, const EmergencyKeyTrust &trust);

std::string encodePortable(const std::string &accountId, const EmergencyTrustPeers &peers);
// Only the canonical text: decoding and encoding again must give the same bytes.
EmergencyTrustPeers decodePortable(std::span<const std::uint8_t> bytes,
    const std::string &accountId, const std::string &deviceId, const EmergencyKeyTrust &trust);

} // namespace trust_record
} // namespace emergency
