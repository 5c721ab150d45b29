// Safety numbers: the 60-digit display string and the scannable (QR) form, as libsignal makes
// them. Identity keys come in their 33-byte serialized form (type byte 0x05 ‖ 32 bytes).
#pragma once

#include <cstdint>
#include <sigproto/bytes.h>
#include <string>
#include <utility>

namespace sigproto {

class ScannableFingerprint
{
public:
    // CombinedFingerprints protobuf; FingerprintParsing when malformed or a field is missing.
    static ScannableFingerprint deserialize(ByteView serialized);
    Bytes serialize() const;

    std::uint32_t version() const { return m_version; }

    // True iff `theirs` (the other user's scannable form) holds our two fingerprints crossed:
    // their local is our remote and their remote is our local. Constant time in the contents.
    // Throws FingerprintParsing for malformed input and FingerprintVersionMismatch when the
    // versions differ (a missing version counts as 0).
    bool compare(ByteView theirs) const;

private:
    ScannableFingerprint(std::uint32_t version, Bytes local, Bytes remote)
        : m_version(version)
        , m_local(std::move(local))
        , m_remote(std::move(remote))
    { }
    friend class Fingerprint;

    std::uint32_t m_version;
    Bytes m_local; // first 32 bytes of the local fingerprint
    Bytes m_remote; // first 32 bytes of the remote fingerprint
};

class Fingerprint
{
public:
    // `iterations` must be in 2..1000000 (InvalidArgument otherwise; 5200 in practice). The
    // version only labels the scannable form. Keys that are not 33 bytes with type 0x05 give
    // BadKeyLength or BadKeyType.
    static Fingerprint create(std::uint32_t version, std::uint32_t iterations, ByteView local_id,
        ByteView local_key, ByteView remote_id, ByteView remote_key);

    // 60 digits, the same for both users.
    const std::string &display() const { return m_display; }
    const ScannableFingerprint &scannable() const { return m_scannable; }

private:
    Fingerprint(std::string display, ScannableFingerprint scannable)
        : m_display(std::move(display))
        , m_scannable(std::move(scannable))
    { }

    std::string m_display;
    ScannableFingerprint m_scannable;
};

} // namespace sigproto
