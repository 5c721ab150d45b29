/*
 * Checks that a copied SecretBytes has a buffer of its own, that moving empties the source, and
 * that random buffers have the requested length.
 */
#include "core/crypto/secret_bytes.h"

#include <gtest/gtest.h>

using core::SecretBytes;

TEST(SecretBytes, CopiesOnlyWhenAskedAndEmptiesWhatItMovesFrom)
{
    const std::uint8_t raw[] = {1, 2, 3, 4};
    SecretBytes original {std::span<const std::uint8_t>(raw)};
    SecretBytes copy = original.copy();
    EXPECT_EQ(copy, original);
    // Equality compares contents, so only the differing addresses show a second buffer.
    EXPECT_NE(copy.data(), original.data());

    copy.span()[0] = 9;
    EXPECT_FALSE(copy == original);

    SecretBytes moved = std::move(original);
    EXPECT_EQ(moved.size(), 4u);
    EXPECT_TRUE(original.empty()); // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_EQ(original.data(), nullptr);

    moved.clear();
    EXPECT_TRUE(moved.empty());
}

TEST(SecretBytes, RandomBytesDifferAndHaveTheAskedSize)
{
    const auto a = SecretBytes::random(32);
    const auto b = SecretBytes::random(32);
    EXPECT_EQ(a.size(), 32u);
    // Two uniformly random 32-byte draws match with a chance of 1 in 2^256.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(SecretBytes::random(0).empty());
}
