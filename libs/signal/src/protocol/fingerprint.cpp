// Fingerprints: iterated SHA-512 per side, the decimal display string and the CombinedFingerprints
// protobuf. The small protobuf reader here follows prost's rules (unknown fields skipped, the last
// scalar wins, repeated sub-messages merge) so that compare() accepts and rejects what libsignal
// does.
#include <array>
#include <optional>
#include <sigproto/errors.h>
#include <sigproto/fingerprint.h>
#include <sodium.h>

namespace sigproto {
namespace {

// Builds the fingerprint two parties compare to confirm each other's identity keys, both as
// decimal text and as a scannable protobuf. Fingerprint::create() hashes each side with
// side_hash(), turns the hashes into text with digits() and keeps a prefix of each for the
// ScannableFingerprint. In the other direction, parse_combined() walks the received bytes with
// Reader, and deserialize() or compare() then decides which absent fields are errors. Malformed
// input ends in Reader::fail(), which throws.
constexpr std::size_t kIdentityKeySize = 33;
constexpr std::size_t kScannableSize = 32;

// The first round hashes version, key, id and key again; each later round hashes the previous
// digest followed by the key. Both parties must feed exactly these bytes in this order, or their
// fingerprints differ.
std::array<std::uint8_t, 64> side_hash(std::uint32_t iterations, ByteView id, ByteView key)
{
    std::array<std::uint8_t, 64> h;
    crypto_hash_sha512_state st;
    const std::uint8_t version[2] = {0, 0};
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, version, sizeof version);
    crypto_hash_sha512_update(&st, key.data(), key.size());
    crypto_hash_sha512_update(&st, id.data(), id.size());
    crypto_hash_sha512_update(&st, key.data(), key.size());
    crypto_hash_sha512_final(&st, h.data());
    // Starts at 1 because the hash above already counts as the first iteration.
    for (std::uint32_t i = 1; i < iterations; ++i) {
        crypto_hash_sha512_init(&st);
        crypto_hash_sha512_update(&st, h.data(), h.size());
        crypto_hash_sha512_update(&st, key.data(), key.size());
        crypto_hash_sha512_final(&st, h.data());
    }
    return h;
}

// Six big-endian 40-bit groups, each as five digits (mod 100000).
std::string digits(const std::array<std::uint8_t, 64> &h)
{
    std::string s;
    for (int g = 0; g < 6; ++g) {
        std::uint64_t v = 0;
        for (int i = 0; i < 5; ++i)
            v = (v << 8) | h[5 * g + i];
        // The zero padding keeps each group at five characters, so a remainder of 42 becomes
        // "00042" and a side is 30 digits long. Six groups of five bytes use the first 30 bytes of
        // the hash.
        const std::string part = std::to_string(v % 100000);
        s += std::string(5 - part.size(), '0') + part;
    }
    return s;
}

void check_identity_key(ByteView key)
{
    // The empty check must come first, since the next one reads key[0]. The type byte is tested
    // before the length, so a key with both wrong reports BadKeyType.
    if (key.empty())
        throw Error(ErrorCode::NoKeyTypeIdentifier);
    if (key[0] != 0x05)
        throw Error(ErrorCode::BadKeyType);
    if (key.size() != kIdentityKeySize)
        throw Error(ErrorCode::BadKeyLength);
}

// ---- protobuf reading (proto2 CombinedFingerprints / LogicalFingerprint) ----

class Reader
{
public:
    explicit Reader(ByteView data)
        : m_data(data)
    { }
    bool done() const { return m_at == m_data.size(); }

    std::uint64_t varint()
    {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            const std::uint8_t b = byte();
            // Nine bytes have supplied 63 bits, so the tenth may add just bit 63. A larger value
            // would overflow or ask for an eleventh byte.
            if (i == 9 && b > 1)
                fail();
            v |= std::uint64_t {b & 0x7fu} << (7 * i);
            if (!(b & 0x80))
                return v;
        }
        fail();
    }

    ByteView bytes(std::uint64_t len)
    {
        // Compared with the bytes left rather than as m_at + len, which could wrap for a huge len.
        // m_at never passes the end, so the subtraction cannot underflow.
        if (len > m_data.size() - m_at)
            fail();
        const ByteView out = m_data.subspan(m_at, static_cast<std::size_t>(len));
        m_at += static_cast<std::size_t>(len);
        return out;
    }

    // Consumes the value of a field whose tag has already been read. An end-group tag met outside
    // a group reaches the default case and fails.
    void skip(unsigned wire_type, std::uint32_t field, int depth = 0)
    {
        switch (wire_type) {
        case 0:
            varint();
            return;
        case 1:
            bytes(8);
            return;
        case 2:
            bytes(varint());
            return;
        case 5:
            bytes(4);
            return;
        case 3: // group: skip until its matching end tag
            // Groups nest through recursion, so this bounds the stack that crafted nesting can
            // use: depths 0 to 100 are accepted.
            if (depth > 100)
                fail();
            for (;;) {
                const auto [f, wt] = tag();
                if (wt == 4) {
                    if (f != field)
                        fail();
                    return;
                }
                skip(wt, f, depth + 1);
            }
        default:
            fail();
        }
    }

    std::pair<std::uint32_t, unsigned> tag()
    {
        const std::uint64_t key = varint();
        if (key > 0xffffffffu)
            fail();
        const auto field = static_cast<std::uint32_t>(key >> 3);
        if (field == 0)
            fail();
        return {field, static_cast<unsigned>(key & 7)};
    }

    [[noreturn]] static void fail() { throw Error(ErrorCode::FingerprintParsing); }

private:
    std::uint8_t byte()
    {
        if (m_at >= m_data.size())
            fail();
        return m_data[m_at++];
    }

    ByteView m_data;
    std::size_t m_at = 0;
};

struct Combined
{
    // In the two sub-messages the outer optional says the sub-message was seen, the inner one that
    // its content field was. Both states parse; content_of() rejects them later if the content is
    // needed.
    std::optional<std::uint32_t> version;
    std::optional<std::optional<Bytes>> local; // sub-message present, content maybe
    std::optional<std::optional<Bytes>> remote;
};

void merge_logical(std::optional<std::optional<Bytes>> &into, ByteView data)
{
    // A repeated sub-message merges into the earlier one: a second occurrence without content
    // leaves the first content in place, and one with content replaces it.
    if (!into)
        into.emplace();
    Reader r(data);
    while (!r.done()) {
        const auto [field, wt] = r.tag();
        if (field == 1) {
            if (wt != 2)
                Reader::fail();
            const ByteView content = r.bytes(r.varint());
            *into = Bytes(content.begin(), content.end());
        } else {
            r.skip(wt, field);
        }
    }
}

Combined parse_combined(ByteView data)
{
    Combined c;
    Reader r(data);
    while (!r.done()) {
        const auto [field, wt] = r.tag();
        if (field == 1) {
            if (wt != 0)
                Reader::fail();
            // Keeps the low 32 bits of a longer varint rather than rejecting it.
            c.version = static_cast<std::uint32_t>(r.varint());
        } else if (field == 2 || field == 3) {
            if (wt != 2)
                Reader::fail();
            merge_logical(field == 2 ? c.local : c.remote, r.bytes(r.varint()));
        } else {
            r.skip(wt, field);
        }
    }
    return c;
}

const Bytes &content_of(const std::optional<std::optional<Bytes>> &logical)
{
    if (!logical || !*logical)
        Reader::fail();
    return **logical;
}

bool ct_equal(const Bytes &a, const Bytes &b)
{
    // sodium_memcmp reads the same length from both buffers, so the sizes must match first. Its
    // running time does not depend on where the bytes differ.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void put_varint(Bytes &out, std::uint64_t v)
{
    while (v >= 0x80) {
        // The cast keeps the low eight bits, with the top one set to say more follow: 300 is
        // written as 0xac 0x02.
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_logical(Bytes &out, std::uint8_t tag, const Bytes &content)
{
    // 0x0a is field 1 with wire type 2. The content is built separately because its total length
    // has to be written before it. The caller's tag is a single ready-made byte: 0x12 is field 2,
    // 0x1a field 3.
    Bytes inner {0x0a};
    put_varint(inner, content.size());
    inner.insert(inner.end(), content.begin(), content.end());
    out.push_back(tag);
    put_varint(out, inner.size());
    out.insert(out.end(), inner.begin(), inner.end());
}

} // namespace

ScannableFingerprint ScannableFingerprint::deserialize(ByteView serialized)
{
    const Combined c = parse_combined(serialized);
    // Version, local and remote must all be present here, whereas compare() reads an absent
    // version as 0.
    if (!c.version)
        Reader::fail();
    return ScannableFingerprint(*c.version, content_of(c.local), content_of(c.remote));
}

Bytes ScannableFingerprint::serialize() const
{
    Bytes out {0x08};
    put_varint(out, m_version);
    put_logical(out, 0x12, m_local);
    put_logical(out, 0x1a, m_remote);
    return out;
}

bool ScannableFingerprint::compare(ByteView theirs) const
{
    const Combined c = parse_combined(theirs);
    const std::uint32_t their_version = c.version.value_or(0);
    // The version is compared before the contents are looked at, so a message with another version
    // and no contents reports the mismatch, not a parsing error.
    if (their_version != m_version)
        throw Error(ErrorCode::FingerprintVersionMismatch,
            "fingerprint version number mismatch them " + std::to_string(their_version) + " us "
                + std::to_string(m_version));
    // Both checks run before the answer is combined, as one constant-time decision.
    const bool same1 = ct_equal(content_of(c.local), m_remote);
    const bool same2 = ct_equal(content_of(c.remote), m_local);
    return same1 & same2;
}

Fingerprint Fingerprint::create(std::uint32_t version, std::uint32_t iterations, ByteView local_id,
    ByteView local_key, ByteView remote_id, ByteView remote_key)
{
    if (iterations <= 1 || iterations > 1000000)
        throw Error(ErrorCode::InvalidArgument,
            "Invalid fingerprint iterations " + std::to_string(iterations));
    check_identity_key(local_key);
    check_identity_key(remote_key);
    const auto local = side_hash(iterations, local_id, local_key);
    const auto remote = side_hash(iterations, remote_id, remote_key);

    const std::string l = digits(local), r = digits(remote);
    // Ordering the halves by value, not by side, gives both parties the same 60 digits although
    // local and remote are swapped between them.
    std::string display = l < r ? l + r : r + l;
    ScannableFingerprint scannable(version, Bytes(local.begin(), local.begin() + kScannableSize),
        Bytes(remote.begin(), remote.begin() + kScannableSize));
    return Fingerprint(std::move(display), std::move(scannable));
}

} // namespace sigproto
