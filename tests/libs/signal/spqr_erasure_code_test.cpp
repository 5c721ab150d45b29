// The erasure code of the post-quantum ratchet: GF(2^16) arithmetic, rebuilding from any
// sufficient set of chunks, refusing fewer, and the stored forms of both coders.
#include "spqr/erasure_code.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <sigproto/errors.h>

using sigproto::Bytes;
namespace spqr = sigproto::detail::spqr;

TEST(Gf16, FieldLaws)
{
    // x^16 = x^12 + x^3 + x + 1
    EXPECT_EQ(spqr::gf_mul(0x8000, 2), 0x100b);
    EXPECT_EQ(spqr::gf_mul(0x1234, 1), 0x1234);
    EXPECT_EQ(spqr::gf_mul(0x1234, 0), 0);
    std::mt19937 gen(5);
    for (int i = 0; i < 2000; ++i) {
        const auto a = static_cast<std::uint16_t>(gen());
        // Setting the low bit keeps b away from zero, which the division below needs in its
        // divisor.
        const auto b = static_cast<std::uint16_t>(gen() | 1);
        const auto c = static_cast<std::uint16_t>(gen());
        EXPECT_EQ(spqr::gf_mul(a, b), spqr::gf_mul(b, a));
        EXPECT_EQ(spqr::gf_mul(spqr::gf_mul(a, b), c), spqr::gf_mul(a, spqr::gf_mul(b, c)));
        // Addition in this field is XOR, so this is the distributive law.
        EXPECT_EQ(spqr::gf_mul(a, b ^ c), spqr::gf_mul(a, b) ^ spqr::gf_mul(a, c));
        EXPECT_EQ(spqr::gf_mul(spqr::gf_div(a, b), b), a);
    }
}

namespace {

// Draws one number from gen per byte, so a changed size also changes what the caller's later draws
// give.
Bytes random_message(std::size_t size, std::mt19937 &gen)
{
    Bytes out(size);
    for (auto &b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

} // namespace

// The sizes the ratchet sends (header + MAC, ciphertext halves, encapsulation key) and odd
// symbol counts that leave some polynomials one point shorter.
TEST(ErasureCode, RebuildsFromAnySufficientSetOfChunks)
{
    std::mt19937 gen(11);
    for (std::size_t size : {96u, 160u, 960u, 1152u, 2u, 10u, 34u, 66u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const Bytes message = random_message(size, gen);
        // A chunk holds 16 two-byte symbols, one for each polynomial, and the count is rounded up:
        // 96 bytes are 48 symbols and need 3 chunks, 34 bytes are 17 symbols and need 2.
        const std::size_t needed = (size / 2 + 15) / 16; // chunks carrying every polynomial
        for (int round = 0; round < 6; ++round) {
            auto encoder = spqr::ErasureEncoder::for_message(message);
            // More indices than needed, so that the shuffle mixes message chunks with computed
            // ones: 96 bytes give indices 0 to 13, of which only 0 to 2 are the message itself.
            std::vector<std::uint16_t> indices(needed * 3 + 5);
            for (std::size_t i = 0; i < indices.size(); ++i)
                indices[i] = static_cast<std::uint16_t>(i);
            if (round == 5)
                for (auto &i : indices)
                    i = static_cast<std::uint16_t>(65535 - i); // far from the message points
            std::shuffle(indices.begin(), indices.end(), gen);

            auto decoder = spqr::ErasureDecoder::for_length(size);
            for (std::size_t n = 0; n < needed; ++n) {
                // Checked before the chunk of this round goes in, so the decoder holds exactly n
                // different chunks here.
                EXPECT_FALSE(decoder.message()) << "rebuilt from " << n << " chunks";
                // A repeated chunk adds nothing.
                decoder.add_chunk(encoder.chunk_at(indices[n]));
                // The last chunk is not repeated: the message is complete by then, and the check
                // for a missing message would no longer hold.
                if (n + 1 < needed) {
                    decoder.add_chunk(encoder.chunk_at(indices[n]));
                    EXPECT_FALSE(decoder.message());
                }
            }
            const auto rebuilt = decoder.message();
            ASSERT_TRUE(rebuilt);
            EXPECT_EQ(*rebuilt, message);
        }
    }
}

// Chunks 0 to 2 must carry bytes 0-31, 32-63 and 64-95 unchanged. The encoder counts on past the
// message, so the fourth call gives index 3.
TEST(ErasureCode, FirstChunksAreTheMessage)
{
    std::mt19937 gen(3);
    const Bytes message = random_message(96, gen);
    auto encoder = spqr::ErasureEncoder::for_message(message);
    for (std::uint16_t i = 0; i < 3; ++i) {
        const auto chunk = encoder.next_chunk();
        EXPECT_EQ(chunk.index, i);
        EXPECT_TRUE(std::equal(chunk.data.begin(), chunk.data.end(), message.begin() + 32 * i));
    }
    EXPECT_EQ(encoder.next_chunk().index, 3);
}

TEST(ErasureCode, StoredFormsContinueWhereTheyStopped)
{
    std::mt19937 gen(8);
    const Bytes message = random_message(160, gen);
    // 160 bytes need 5 chunks. Only odd-numbered chunks reach the decoder, so these cases leave it
    // with 0, 1, 2 and 4 chunks, each time short of the message.
    for (int sent : {0, 2, 5, 9}) {
        SCOPED_TRACE("sent " + std::to_string(sent));
        auto encoder = spqr::ErasureEncoder::for_message(message);
        auto decoder = spqr::ErasureDecoder::for_length(message.size());
        for (int i = 0; i < sent; ++i)
            if (i % 2 == 1)
                decoder.add_chunk(encoder.next_chunk());
            else
                encoder.next_chunk();
        const Bytes stored = encoder.serialize();
        EXPECT_EQ(spqr::ErasureEncoder::deserialize(stored).serialize(), stored);
        const Bytes stored_decoder = decoder.serialize();
        EXPECT_EQ(spqr::ErasureDecoder::deserialize(stored_decoder).serialize(), stored_decoder);

        auto resumed = spqr::ErasureEncoder::deserialize(stored);
        auto resumed_decoder = spqr::ErasureDecoder::deserialize(stored_decoder);
        // The restored encoder goes on from index `sent`, so what it gives is new to the decoder
        // and the loop ends after 5, 4, 3 or 1 more chunks.
        while (!resumed_decoder.message())
            resumed_decoder.add_chunk(resumed.next_chunk());
        EXPECT_EQ(*resumed_decoder.message(), message);
    }
}

TEST(ErasureCode, RefusesBadLengthsAndStoredForms)
{
    using sigproto::ErrorCode;
    // InvalidMessage stands for "nothing thrown", which works only while no check in this test
    // expects that code.
    const auto code = [](auto f) {
        try {
            f();
        } catch (const sigproto::Error &e) {
            return e.code();
        }
        return ErrorCode::InvalidMessage; // not thrown
    };
    // Symbols are two bytes wide, so both coders must refuse an odd length.
    EXPECT_EQ(
        code([] { spqr::ErasureEncoder::for_message(Bytes(3)); }), ErrorCode::InvalidArgument);
    EXPECT_EQ(code([] { spqr::ErasureDecoder::for_length(7); }), ErrorCode::InvalidArgument);

    auto encoder = spqr::ErasureEncoder::for_message(Bytes(96, 1));
    Bytes stored = encoder.serialize();
    // One byte less leaves the last field incomplete, so decoding fails before the structure is
    // looked at.
    stored.resize(stored.size() - 1); // truncated
    EXPECT_EQ(code([&] { spqr::ErasureEncoder::deserialize(stored); }),
        ErrorCode::InvalidProtobufEncoding);
    // 15 polynomials instead of 16
    const Bytes fifteen {0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x12, 0x00,
        0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x12,
        0x00, 0x12, 0x00};
    // The bytes are well-formed protobuf, so the refusal must come from the count of polynomials.
    EXPECT_EQ(code([&] { spqr::ErasureEncoder::deserialize(fifteen); }),
        ErrorCode::InvalidSessionStructure);
    EXPECT_EQ(code([&] { spqr::ErasureDecoder::deserialize(fifteen); }),
        ErrorCode::InvalidSessionStructure);
    // a point of three bytes
    Bytes odd = spqr::ErasureDecoder::for_length(96).serialize();
    // A decoder without chunks ends in a zero length byte. Raising it to 3 and appending three
    // bytes keeps the protobuf valid, and just the size of the point is wrong.
    odd.back() = 0x03; // the last polynomial's length
    odd.insert(odd.end(), {1, 2, 3});
    EXPECT_EQ(
        code([&] { spqr::ErasureDecoder::deserialize(odd); }), ErrorCode::InvalidSessionStructure);
}
