// POLYVAL on both of its paths (the CPU's carry-less multiply and the portable one, forced) against
// RFC 8452's worked example, and the two paths against each other over every way a message can
// fall on the four-block groups of the CPU path.
#include "crypto/polyval.h"
#include "sigproto_test_util.h"

#include <gtest/gtest.h>
#include <random>

using sigproto::Bytes;
using sigproto::detail::Polyval;
using sigproto::test::hex;
using sigproto::test::to_hex;

namespace {

// Runs `check` on the CPU path (where there is one) and on the portable path.
template <class F> void on_both_paths(F check)
{
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "CPU");
        sigproto::detail::polyval_force_portable(portable);
        check();
    }
    sigproto::detail::polyval_force_portable(false);
}

std::string polyval_of(const Bytes &key, const Bytes &data, std::size_t split)
{
    Polyval p(key.data());
    p.update_padded(sigproto::ByteView(data).first(split));
    p.update_padded(sigproto::ByteView(data).subspan(split));
    std::uint8_t out[16];
    p.finish(out);
    return to_hex({out, 16});
}

} // namespace

TEST(Polyval, MatchesTheWorkedExampleOfRfc8452)
{
    // RFC 8452 appendix A: POLYVAL(H, X_1, X_2).
    const Bytes key = hex("25629347589242761d31f826ba4b757b");
    const Bytes data = hex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
    on_both_paths([&] {
        EXPECT_EQ(polyval_of(key, data, 16), "f7a3b47b846119fae5b7866cf5e5b77e");
        EXPECT_EQ(polyval_of(key, data, 32), "f7a3b47b846119fae5b7866cf5e5b77e");
    });
}

TEST(Polyval, BothPathsAgreeForEveryLengthAndKey)
{
    if (!Polyval::uses_clmul())
        GTEST_SKIP() << "this CPU has no carry-less multiply: only the portable path runs";
    std::mt19937_64 gen(8452);
    for (int round = 0; round < 40; ++round) {
        Bytes key(16), data(16 * 13);
        for (auto &b : key)
            b = static_cast<std::uint8_t>(gen());
        for (auto &b : data)
            b = static_cast<std::uint8_t>(gen());
        if (round < 4)
            std::fill(key.begin(), key.end(), round == 0 ? 0x00 : round == 1 ? 0xff : 0x80);
        for (std::size_t length = 0; length <= data.size(); length += 5 + round % 7) {
            const Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
            SCOPED_TRACE("key " + to_hex(key) + ", " + std::to_string(length) + " bytes");
            const std::size_t split = length / 3;
            sigproto::detail::polyval_force_portable(true);
            const std::string portable = polyval_of(key, part, split);
            sigproto::detail::polyval_force_portable(false);
            ASSERT_EQ(polyval_of(key, part, split), portable);
        }
    }
}
