// Fuzzes the wire message parsers and decryption of whatever arrives on an answered session.
// The first byte picks the road (0 and 1 parse, 2 decrypts a PreKey message, 3 a Whisper message);
// the rest is the message.
#include "fuzz_session.h"

#include <sigproto/errors.h>
#include <sigproto/messages.h>

using namespace sigproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static fuzz::Fixture fixture;
    const ByteView input(data + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0: {
            const auto m = SignalMessage::deserialize(input);
            (void)SignalMessage::deserialize(m.serialized());
            break;
        }
        case 1: {
            const auto m = PreKeySignalMessage::deserialize(input);
            (void)PreKeySignalMessage::deserialize(m.serialized());
            break;
        }
        default: {
            // A fresh copy of the receiver's stores and randomness each time, so runs do not
            // depend on each other.
            InMemorySignalStore store = fixture.bob_store;
            SeededRng rng(size);
            const auto type
                = data[0] % 4 == 2 ? CiphertextMessageType::PreKey : CiphertextMessageType::Whisper;
            (void)decrypt({type, Bytes(input.begin(), input.end())}, fixture.alice, fixture.bob,
                {store, store, store, store, store}, rng);
        }
        }
    } catch (const Error &) { }
    return 0;
}
