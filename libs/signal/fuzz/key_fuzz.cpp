// Fuzzes the Curve25519 key parsers, agreement and XEdDSA verification with outside bytes.
#include <sigproto/errors.h>
#include <sigproto/keys.h>

using namespace sigproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static SeededRng rng(3);
    static const KeyPair ours = KeyPair::generate(rng);
    const ByteView input(data, size);
    try {
        const auto key = PublicKey::deserialize(input);
        (void)key.is_canonical();
        (void)ours.private_key.agree(key);
        // Whatever follows the key is taken as a signature over the key bytes.
        if (size >= 33)
            (void)key.verify(input.first(33), input.subspan(33));
    } catch (const Error &) { }
    try {
        (void)PrivateKey::deserialize(input).public_key();
    } catch (const Error &) { }
    if (size >= 64)
        (void)ours.public_key.verify(input.subspan(64), input.first(64));
    return 0;
}
