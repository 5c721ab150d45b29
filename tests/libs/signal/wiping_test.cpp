// Buffers that hold key material on their way through encodings and archives go back to the heap
// zeroed: a wipe observer sees each block they give up.
#include "protocol/session_record_access.h"
#include "protocol/session_structure.h"
#include "session_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace sigproto::test {
namespace {

struct WipedBlock
{
    std::size_t size;
    bool zero;
};

std::vector<WipedBlock> g_blocks;

// Records every block the wiping allocator hands back, with whether it was zero by then.
class WipeWatch
{
public:
    WipeWatch()
    {
        g_blocks.clear();
        vesk::testing::set_wipe_observer([](const std::uint8_t *data, std::size_t size) {
            g_blocks.push_back(
                {size, std::all_of(data, data + size, [](auto b) { return b == 0; })});
        });
    }
    ~WipeWatch() { vesk::testing::set_wipe_observer(nullptr); }
    std::vector<WipedBlock> blocks() const { return g_blocks; }
};

bool all_zero(const std::vector<WipedBlock> &blocks)
{
    return std::all_of(blocks.begin(), blocks.end(), [](const auto &b) { return b.zero; });
}

TEST(Wiping, GrowingBufferWipesEveryBlockItLeaves)
{
    WipeWatch watch;
    {
        WipedBytes secret;
        for (int i = 0; i < 1000; ++i)
            secret.push_back(0xa5);
    }
    const auto blocks = watch.blocks();
    // Doubling growth leaves about ten blocks behind, plus the last one.
    EXPECT_GE(blocks.size(), 8u);
    EXPECT_TRUE(all_zero(blocks));
    EXPECT_GE(blocks.back().size, 1000u);
}

TEST(Wiping, ArchivedStatesAndTheirEncodingsAreWiped)
{
    Party alice("alice", 1, 1), bob("bob", 2, 2);
    for (std::uint32_t id = 1; id <= 3; ++id)
        alice.start_session(bob, bob.publish(id));
    auto record = *alice.store.load_session(bob.address);
    auto &archive = detail::SessionRecordAccess::previous(record);
    ASSERT_EQ(archive.size(), 2u);
    // The archive holds whole states: root keys, chain keys and ratchet private keys.
    const auto archived = detail::decode_session(archive.front());
    ASSERT_EQ(archived.root_key.view().size(), 32u);
    std::vector<std::size_t> sizes;
    for (const auto &state : archive)
        sizes.push_back(state.size());

    WipeWatch watch;
    const auto serialized = record.serialize();
    const auto writing = watch.blocks();
    EXPECT_FALSE(writing.empty()) << "the record writer's buffer did not go through the allocator";
    EXPECT_TRUE(all_zero(writing));

    {
        const auto gone = std::move(record);
    }
    const auto blocks = watch.blocks();
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(std::any_of(blocks.begin() + static_cast<std::ptrdiff_t>(writing.size()),
            blocks.end(), [&](const auto &b) { return b.size >= size; }));
    }
    EXPECT_TRUE(all_zero(blocks));
}

TEST(Wiping, KeyAgreementInputsAreWiped)
{
    Party alice("alice", 1, 1), bob("bob", 2, 2);
    const auto bundle = bob.publish(1);
    WipeWatch watch;
    alice.start_session(bob, bundle);
    const auto blocks = watch.blocks();
    // 0xff padding, four agreements and the KEM secret: 192 bytes collected before derivation.
    EXPECT_TRUE(
        std::any_of(blocks.begin(), blocks.end(), [](const auto &b) { return b.size >= 192; }));
    EXPECT_TRUE(all_zero(blocks));
}

} // namespace
} // namespace sigproto::test
