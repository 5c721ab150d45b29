// Fuzzes the stored-record parsers: pre-key, signed pre-key, Kyber pre-key, identity key pair and
// session records. Whatever parses must re-serialize to bytes that parse to the same bytes, and a
// parsed session record must be safe to encrypt and decrypt with.
#include "fuzz_session.h"

#include <cstdlib>
#include <sigproto/errors.h>
#include <sigproto/records.h>
#include <sigproto/session_record.h>

using namespace sigproto;

namespace {

template <typename Record> void round_trip(ByteView input)
{
    const auto once = Record::deserialize(input).serialize();
    const auto twice = Record::deserialize(once.view()).serialize();
    if (once.size() != twice.size()
        || !std::equal(once.view().begin(), once.view().end(), twice.view().begin()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static fuzz::Fixture fixture;
    const ByteView input(data + 1, size - 1);
    try {
        switch (data[0] % 6) {
        case 0:
            round_trip<PreKeyRecord>(input);
            break;
        case 1:
            round_trip<SignedPreKeyRecord>(input);
            break;
        case 2:
            round_trip<KyberPreKeyRecord>(input);
            break;
        case 3:
            round_trip<IdentityKeyPair>(input);
            break;
        case 4:
            round_trip<SessionRecord>(input);
            break;
        default: {
            InMemorySignalStore store = fixture.alice_store;
            const auto record = SessionRecord::deserialize(input);
            (void)record.has_usable_current_state(Timestamp {1'760'000'000'000});
            store.store_session(fixture.bob, record);
            const auto sent
                = encrypt(input.first(std::min<std::size_t>(input.size(), 64)), fixture.bob,
                    fixture.alice, store, store, Timestamp {1'760'000'000'000}, fixture.rng);
            (void)sent;
        }
        }
    } catch (const Error &) { }
    return 0;
}
