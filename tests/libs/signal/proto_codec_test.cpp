// The internal protobuf codec: the decoding rules libsignal's prost follows, and malformed input.
#include "protocol/proto.h"
#include "protocol/session_structure.h"
#include "sigproto_test_util.h"

#include <gtest/gtest.h>

using namespace sigproto;
using namespace sigproto::detail;
using sigproto::test::error_code_of;
using sigproto::test::hex;
using sigproto::test::to_hex;

TEST(ProtoCodec, DecodesAsProstDoes)
{
    // Field 1 twice (last wins), an unknown fixed32 field 20, then field 10.
    const auto session = decode_session(hex("0803"
                                            "0804"
                                            "a50101020304"
                                            "500b"));
    EXPECT_EQ(session.session_version, 4u);
    EXPECT_EQ(session.remote_registration_id, 11u);
    // Re-encoding drops the unknown field and writes fields in number order.
    EXPECT_EQ(to_hex(encode_session(session).view()), "0804500b");

    // A sub-message given twice merges: the second chain key index joins the first key.
    const auto merged = decode_session(hex("3204"
                                           "1a020801"
                                           "3205"
                                           "1a031201aa"));
    ASSERT_TRUE(merged.sender_chain && merged.sender_chain->chain_key);
    EXPECT_EQ(merged.sender_chain->chain_key->index, 1u);
    EXPECT_EQ(to_hex(merged.sender_chain->chain_key->key.view()), "aa");
}

TEST(ProtoCodec, WritesNegativeInt32AsTenByteVarints)
{
    SessionStructure s;
    s.pending_pre_key = PendingPreKeyProto {
        .pre_key_id = 0u, .signed_pre_key_id = -1, .base_key = {}, .timestamp = 0};
    const auto bytes = encode_session(s);
    // Field 9 of 13 bytes: pre_key_id 0 present (optional), then field 3 as ten bytes.
    EXPECT_EQ(to_hex(bytes.view()),
        "4a0d0800"
        "18ffffffffffffffffff01");
    EXPECT_EQ(decode_session(bytes.view()).pending_pre_key->signed_pre_key_id, -1);
}

TEST(ProtoCodec, RefusesMalformedWireData)
{
    const struct
    {
        const char *why;
        std::string hex;
    } cases[] = {
        {"truncated varint", "08ff"},
        {"varint longer than ten bytes", "08ffffffffffffffffffff01"},
        {"length past the end", "1205aabb"},
        {"group start", "0b"},
        {"field number zero", "0001"},
        {"bytes where a varint belongs", "0a0100"},
        {"truncated fixed64", "2901020304"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(
            error_code_of([&] { decode_session(hex(c.hex)); }), ErrorCode::InvalidProtobufEncoding);
    }
}
