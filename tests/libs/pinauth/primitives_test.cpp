// The group and HKDF primitives at the edges that the OPAQUE messages do not reach on their own.
#include "primitives.h"
#include "test_vectors.h"

#include <gtest/gtest.h>
#include <pinauth/opaque_client.h>

namespace pinauth::detail {
namespace {

// HMAC fills a short key with zeros up to its block size, so an empty salt and kHashSize zero
// bytes are the same key.
TEST(PinPrimitives, ExtractWithoutSaltEqualsExtractWithZeroSalt)
{
    const Bytes ikm = test::from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const Bytes zeros(kHashSize, 0);
    Digest absent {};
    Digest zero {};
    hkdf_extract({}, ikm, absent);
    hkdf_extract(zeros, ikm, zero);
    EXPECT_EQ(test::to_hex(absent), test::to_hex(zero));
    // Both digests start as zeros, so the equality above would also hold if neither call wrote
    // anything; this rules that out.
    EXPECT_NE(absent, Digest {});
}

TEST(PinPrimitives, RefusesEveryNonCanonicalElement)
{
    const Bytes valid = Bytes(test::rfc9807_vectors().at("real-1").at("server_public_key"));
    // The altered cases start from this element, so it must be accepted first; otherwise they
    // could be refused for some other reason.
    ASSERT_NO_THROW(check_element(valid));
    auto with_top_bit = [](Bytes b) {
        b.back() |= 0x80;
        return b;
    };
    const struct
    {
        const char *why;
        Bytes element;
    } cases[] = {
        {"bit 255 set on a valid element", with_top_bit(valid)},
        {"bit 255 set on the identity", with_top_bit(Bytes(kElementSize, 0))},
        {"the identity", Bytes(kElementSize, 0)},
        {"all ones", Bytes(kElementSize, 0xff)},
        {"one byte short", Bytes(valid.begin(), valid.end() - 1)},
    };
    // Each byte is 1, giving a nonzero scalar below the group order, so the throw expected from
    // scalar_mult is down to the element.
    const Bytes scalar(kScalarSize, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Digest out {};
        EXPECT_THROW(check_element(c.element), Error);
        EXPECT_THROW(scalar_mult(scalar, c.element, std::span(out).first<kElementSize>()), Error);
    }
}

} // namespace
} // namespace pinauth::detail
