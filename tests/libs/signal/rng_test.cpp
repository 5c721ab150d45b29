/*
 * Checks that equal seeds repeat a byte stream, another seed gives a different one, and later
 * fills continue it.
 */
#include <array>
#include <gtest/gtest.h>
#include <sigproto/rng.h>

TEST(SeededRng, RepeatsItsStreamForTheSameSeedOnly)
{
    sigproto::SeededRng a(7), b(7), c(8);
    std::array<std::uint8_t, 48> x {}, y {}, z {};
    a.fill(x);
    b.fill(y);
    c.fill(z);
    EXPECT_EQ(x, y);
    EXPECT_NE(x, z);
    a.fill(x);
    EXPECT_NE(x, y); // the stream moves on between calls
}
