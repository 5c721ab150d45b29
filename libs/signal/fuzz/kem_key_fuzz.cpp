// Fuzzes the KEM key and ciphertext parsers and the lattice code behind them. The first byte picks
// the road: raw parsing of whatever arrives (type byte and length checks), or the input shaped into
// a well-formed key or ciphertext so the fuzzer reaches decoding and arithmetic without having to
// guess the exact 1569/3169-byte lengths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sigproto/errors.h>
#include <sigproto/kem.h>

using namespace sigproto;

namespace {

const KemKeyPair &fixed_pair()
{
    static SeededRng rng(1);
    static const KemKeyPair pair = KemKeyPair::generate(rng);
    return pair;
}

// Type byte 0x08 followed by the input, cycled or cut to the exact size.
Bytes shaped(ByteView in, std::size_t size)
{
    Bytes out(size, 0);
    out[0] = static_cast<std::uint8_t>(KemKeyType::Kyber1024);
    for (std::size_t i = 1; i < size && !in.empty(); ++i)
        out[i] = in[(i - 1) % in.size()];
    return out;
}

void require(bool ok)
{
    if (!ok)
        std::abort();
}

Bytes bytes(const SecretBytes &s)
{
    return Bytes(s.view().begin(), s.view().end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const ByteView in(data + 1, size - 1);
    SeededRng rng(size);
    try {
        switch (mode % 5) {
        case 0: { // raw public key: must re-serialize to exactly the input
            const auto key = KemPublicKey::deserialize(in);
            require(key.serialize() == Bytes(in.begin(), in.end()));
            break;
        }
        case 1: { // raw secret key
            const auto key = KemSecretKey::deserialize(in);
            require(bytes(key.serialize()) == Bytes(in.begin(), in.end()));
            break;
        }
        case 2: // raw ciphertext against a valid key
            fixed_pair().secret_key().decapsulate(in);
            break;
        case 3: { // any well-formed public key can be encapsulated to
            const auto key = KemPublicKey::deserialize(shaped(in, kKyber1024PublicKeySize));
            const auto enc = key.encapsulate(rng);
            require(enc.ciphertext.size() == kKyber1024CiphertextSize);
            require(enc.shared_secret.size() == kKemSharedSecretSize);
            break;
        }
        case 4: { // any well-formed ciphertext decapsulates (implicit rejection, no error)
            const auto ss
                = fixed_pair().secret_key().decapsulate(shaped(in, kKyber1024CiphertextSize));
            require(ss.size() == kKemSharedSecretSize);
            // and any well-formed secret key can decapsulate
            const auto sk = KemSecretKey::deserialize(shaped(in, kKyber1024SecretKeySize));
            require(sk.decapsulate(shaped(in, kKyber1024CiphertextSize)).size()
                == kKemSharedSecretSize);
            break;
        }
        }
    } catch (const Error &e) {
        // Only the documented parse failures may escape.
        require(e.code() == ErrorCode::NoKeyTypeIdentifier || e.code() == ErrorCode::BadKEMKeyType
            || e.code() == ErrorCode::BadKEMKeyLength
            || e.code() == ErrorCode::BadKEMCiphertextLength
            || e.code() == ErrorCode::WrongKEMKeyType);
        require(mode % 5 < 3);
    }
    return 0;
}
