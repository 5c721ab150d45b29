// The one protobuf shape shared by pre-key, signed pre-key and Kyber pre-key records.
#pragma once

#include <cstdint>
#include <sigproto/bytes.h>

namespace sigproto::detail {

struct KeyRecordFields
{
    std::uint32_t id = 0;
    Bytes public_key;
    SecretBytes private_key;
    Bytes signature;
    std::uint64_t timestamp = 0;
};

SecretBytes encode_key_record(const KeyRecordFields &fields);
KeyRecordFields decode_key_record(ByteView serialized);

} // namespace sigproto::detail
