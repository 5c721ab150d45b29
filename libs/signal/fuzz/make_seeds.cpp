// Writes the seed corpora that depend on the fixed session and key pair of the fuzz targets:
// messages that decrypt under fuzz_session.h, and well-formed KEM keys and ciphertexts.
// Usage: sigproto_fuzz_seeds <corpus dir>; run again whenever the fixture changes.
#include "fuzz_session.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sigproto/kem.h>

using namespace sigproto;

namespace {

void write(const std::filesystem::path &path, std::uint8_t road, ByteView bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.put(static_cast<char>(road));
    out.write(
        reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: sigproto_fuzz_seeds <corpus dir>\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    fuzz::Fixture fixture;
    const Bytes text(40, 'm');

    InMemorySignalStore alice = fixture.alice_store;
    const auto whisper
        = encrypt(text, fixture.bob, fixture.alice, alice, alice, fuzz::kNow, fixture.rng);
    write(root / "message/whisper", 0, whisper.serialized);
    write(root / "message/whisper-decrypt", 3, whisper.serialized);

    InMemorySignalStore fresh = fixture.alice_store;
    process_prekey_bundle(
        *fixture.spare_bundle, fixture.bob, fixture.alice, fresh, fresh, fuzz::kNow, fixture.rng);
    const auto prekey
        = encrypt(text, fixture.bob, fixture.alice, fresh, fresh, fuzz::kNow, fixture.rng);
    write(root / "message/prekey", 1, prekey.serialized);
    write(root / "message/prekey-decrypt", 2, prekey.serialized);

    // kem_key_fuzz.cpp's fixed pair.
    SeededRng kem_rng(1);
    const auto pair = KemKeyPair::generate(kem_rng);
    const auto encapsulated = pair.public_key().encapsulate(fixture.rng);
    write(root / "kem_key/public", 0, pair.public_key().serialize());
    write(root / "kem_key/secret", 1, pair.secret_key().serialize().view());
    write(root / "kem_key/ciphertext", 2, encapsulated.ciphertext);
    write(root / "kem_key/shaped-public", 3, ByteView(pair.public_key().serialize()).subspan(1));
    write(root / "kem_key/shaped-ciphertext", 4, ByteView(encapsulated.ciphertext).subspan(1));
    return 0;
}
