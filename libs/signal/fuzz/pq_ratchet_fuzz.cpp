// Fuzzes the post-quantum ratchet: its wire message, its stored state (which rides in session
// records), the erasure coders' stored forms, and receiving outside bytes in each of its states.
// Whatever parses must encode again to bytes that parse to the same bytes.
#include "spqr/erasure_code.h"
#include "spqr/pq_ratchet.h"
#include "spqr/v1_states.h"

#include <cstdlib>
#include <map>
#include <sigproto/errors.h>
#include <vector>

using namespace sigproto;
namespace spqr = sigproto::detail::spqr;

namespace {

void require_equal(ByteView a, ByteView b)
{
    if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin()))
        std::abort();
}

// One stored state per kind, from an exchange between two honest states.
std::vector<WipedBytes> sample_states()
{
    SeededRng rng(3);
    const Bytes auth_key(32, 5);
    WipedBytes a = spqr::initial_state(spqr::Direction::AliceToBob, auth_key);
    WipedBytes b = spqr::initial_state(spqr::Direction::BobToAlice, auth_key);
    std::map<int, WipedBytes> by_kind;
    std::uint64_t pick = 1;
    for (int i = 0; i < 600 && by_kind.size() < 11; ++i) {
        pick = pick * 6364136223846793005ULL + 1442695040888963407ULL;
        const bool from_a = (pick >> 60) & 1;
        WipedBytes &from = from_a ? a : b;
        WipedBytes &to = from_a ? b : a;
        auto sent = spqr::send(from, rng);
        from = std::move(sent.state);
        to = spqr::receive(to, sent.message).state;
        for (const WipedBytes *s : {&a, &b})
            by_kind.emplace(spqr::summarize(*s).kind, *s);
    }
    std::vector<WipedBytes> out;
    for (auto &[kind, state] : by_kind)
        out.push_back(state);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const std::vector<WipedBytes> states = sample_states();
    static SeededRng rng(9);
    const ByteView input(data + 2, size - 2);
    try {
        switch (data[0] % 5) {
        case 0: {
            const Bytes once = spqr::WireMessage::deserialize(input).serialize();
            require_equal(once, spqr::WireMessage::deserialize(once).serialize());
            break;
        }
        case 1: {
            const WipedBytes once = spqr::reencode(input);
            require_equal(once, spqr::reencode(once));
            (void)spqr::send(input, rng);
            break;
        }
        case 2: {
            // Outside bytes arriving in one of the honest states.
            const WipedBytes &state = states[data[1] % states.size()];
            const auto received = spqr::receive(state, input);
            require_equal(received.state, spqr::reencode(received.state));
            (void)spqr::send(received.state, rng);
            break;
        }
        case 3: {
            auto decoder = spqr::ErasureDecoder::deserialize(input);
            require_equal(decoder.serialize(),
                spqr::ErasureDecoder::deserialize(decoder.serialize()).serialize());
            // Only sizes the ratchet uses are interpolated.
            if (decoder.symbols_needed() <= 576)
                (void)decoder.message();
            break;
        }
        default: {
            auto encoder = spqr::ErasureEncoder::deserialize(input);
            require_equal(encoder.serialize(),
                spqr::ErasureEncoder::deserialize(encoder.serialize()).serialize());
            if (encoder.stored_values() <= 576)
                (void)encoder.chunk_at(data[1]);
            break;
        }
        }
    } catch (const Error &) { }
    return 0;
}
