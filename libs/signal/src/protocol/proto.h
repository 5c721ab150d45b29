// A minimal protobuf wire codec, enough for libsignal's records and messages. Writers emit fields
// in the order called (callers go by field number); readers skip unknown fields and let a repeated
// scalar's last value win, as prost does.
#pragma once

#include <cstdint>
#include <sigproto/bytes.h>
#include <string>

namespace sigproto::detail {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// Zeroes a plain buffer that held secret bytes on its way into a SecretBytes.
void sodium_wipe(std::span<std::uint8_t> bytes);

class ProtoWriter
{
public:
    void varint_field(std::uint32_t field, std::uint64_t value);
    // int32 fields: negative values take ten bytes, sign-extended.
    void int32_field(std::uint32_t field, std::int32_t value);
    void fixed64_field(std::uint32_t field, std::uint64_t value);
    void bytes_field(std::uint32_t field, ByteView value);
    // proto3: default values are not emitted.
    void varint_if_nonzero(std::uint32_t field, std::uint64_t value);
    void bytes_if_nonempty(std::uint32_t field, ByteView value);

    // The buffer may hold keys (records, session states), so it wipes every block it outgrows.
    WipedBytes &bytes() { return m_out; }
    Bytes take() const { return Bytes(m_out.begin(), m_out.end()); }

private:
    void varint(std::uint64_t value);
    void tag(std::uint32_t field, WireType type);
    WipedBytes m_out;
};

struct ProtoField
{
    std::uint32_t number = 0;
    WireType type = WireType::Varint;
    std::uint64_t value = 0; // varint and fixed values
    ByteView data; // length-delimited payload

    // Each throws InvalidProtobufEncoding when the wire type does not fit.
    std::uint32_t as_u32() const;
    std::uint64_t as_u64() const;
    std::uint64_t as_fixed64() const;
    ByteView as_bytes() const;
    Bytes as_bytes_copy() const;
};

class ProtoReader
{
public:
    explicit ProtoReader(ByteView input)
        : m_input(input)
    { }
    // False at the end; throws InvalidProtobufEncoding on malformed input (truncation, bad tag,
    // group wire types, over-long varints).
    bool next(ProtoField &field);

private:
    std::uint64_t varint();
    ByteView m_input;
    std::size_t m_pos = 0;
};

} // namespace sigproto::detail
