// Wire-level protobuf: varints, tags, length-delimited fields.
#include "protocol/proto.h"

#include <sigproto/errors.h>
#include <sodium.h>

namespace sigproto::detail {

namespace {
// Writes and reads protobuf fields at the byte level. ProtoWriter appends a tag and then a value
// to one growing buffer. ProtoReader::next() steps through its input one field at a time and fills
// a ProtoField, whose as_ methods check the wire type before handing out the value. Malformed
// input and mismatched types throw through bad().
[[noreturn]] void bad(const char *why)
{
    throw Error(ErrorCode::InvalidProtobufEncoding, why);
}
} // namespace

void sodium_wipe(std::span<std::uint8_t> bytes)
{
    // sodium_memzero is used because the compiler may not drop it, as it could a memset on a
    // buffer about to be freed.
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
}

void ProtoWriter::varint(std::uint64_t value)
{
    while (value >= 0x80) {
        // Low seven bits go first, and the top bit says more follow: 150 becomes 0x96 0x01.
        m_out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    m_out.push_back(static_cast<std::uint8_t>(value));
}

void ProtoWriter::tag(std::uint32_t field, WireType type)
{
    // Field 6 with type Bytes gives 6 * 8 + 2 = 0x32. The field is widened first so that the shift
    // cannot lose its high bits.
    varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(type));
}

void ProtoWriter::varint_field(std::uint32_t field, std::uint64_t value)
{
    tag(field, WireType::Varint);
    varint(value);
}

void ProtoWriter::int32_field(std::uint32_t field, std::int32_t value)
{
    tag(field, WireType::Varint);
    // Going through int64 extends the sign: -1 becomes nine 0xff bytes and a final 0x01.
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void ProtoWriter::fixed64_field(std::uint32_t field, std::uint64_t value)
{
    tag(field, WireType::Fixed64);
    // Least significant byte first, whatever the host's byte order.
    for (int i = 0; i < 8; ++i)
        m_out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void ProtoWriter::bytes_field(std::uint32_t field, ByteView value)
{
    tag(field, WireType::Bytes);
    varint(value.size());
    m_out.insert(m_out.end(), value.begin(), value.end());
}

void ProtoWriter::varint_if_nonzero(std::uint32_t field, std::uint64_t value)
{
    if (value != 0)
        varint_field(field, value);
}

void ProtoWriter::bytes_if_nonempty(std::uint32_t field, ByteView value)
{
    if (!value.empty())
        bytes_field(field, value);
}

std::uint32_t ProtoField::as_u32() const
{
    if (type != WireType::Varint)
        bad("expected a varint");
    // A longer varint is cut to its low 32 bits, not rejected.
    return static_cast<std::uint32_t>(value);
}

std::uint64_t ProtoField::as_u64() const
{
    if (type != WireType::Varint)
        bad("expected a varint");
    return value;
}

std::uint64_t ProtoField::as_fixed64() const
{
    if (type != WireType::Fixed64)
        bad("expected fixed64");
    return value;
}

ByteView ProtoField::as_bytes() const
{
    if (type != WireType::Bytes)
        bad("expected length-delimited bytes");
    // A view into the reader's input, valid only as long as that buffer; as_bytes_copy() gives an
    // owned copy.
    return data;
}

Bytes ProtoField::as_bytes_copy() const
{
    const ByteView view = as_bytes();
    return Bytes(view.begin(), view.end());
}

std::uint64_t ProtoReader::varint()
{
    std::uint64_t result = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (m_pos >= m_input.size())
            bad("truncated varint");
        const std::uint8_t byte = m_input[m_pos++];
        // The tenth byte can hold only bit 63, so a value above 1 would not fit in 64 bits.
        if (shift == 63 && byte > 1)
            bad("varint overflow");
        result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return result;
    }
    bad("varint too long");
}

bool ProtoReader::next(ProtoField &field)
{
    if (m_pos >= m_input.size())
        return false;
    const std::uint64_t key = varint();
    // A key fits in 32 bits, three of them the wire type, which leaves 29 for the field number.
    if (key > 0xffffffffULL)
        bad("invalid key");
    field.number = static_cast<std::uint32_t>(key >> 3);
    if (field.number == 0)
        bad("field number zero");
    // Callers reuse one ProtoField across calls, so old contents must go. The fixed-width case
    // also ORs bytes into value and needs it to start at zero.
    field.data = {};
    field.value = 0;
    switch (key & 7) {
    case 0:
        field.type = WireType::Varint;
        field.value = varint();
        break;
    case 1:
    case 5: {
        const std::size_t width = (key & 7) == 1 ? 8 : 4;
        if (m_input.size() - m_pos < width)
            bad("truncated fixed field");
        for (std::size_t i = 0; i < width; ++i)
            field.value |= static_cast<std::uint64_t>(m_input[m_pos + i]) << (8 * i);
        m_pos += width;
        field.type = width == 8 ? WireType::Fixed64 : WireType::Fixed32;
        break;
    }
    case 2: {
        const std::uint64_t length = varint();
        // Tested against the bytes left, since m_pos + length could wrap for a huge length.
        if (length > m_input.size() - m_pos)
            bad("truncated length-delimited field");
        field.type = WireType::Bytes;
        field.data = m_input.subspan(m_pos, static_cast<std::size_t>(length));
        m_pos += static_cast<std::size_t>(length);
        break;
    }
    // Group tags (3 and 4) end up here too, even for unknown fields, unlike in the fingerprint
    // reader, which skips groups.
    default:
        bad("unsupported wire type");
    }
    return true;
}

} // namespace sigproto::detail
