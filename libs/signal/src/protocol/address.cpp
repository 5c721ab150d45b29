// Addresses and service ids.
#include <sigproto/address.h>
#include <sigproto/errors.h>

namespace sigproto {

// Checks the device id when an address is built, and turns the text form of a service id into
// bytes. parse_service_id() turns an optional prefix into a leading kind byte and hands the rest
// to parse_uuid(), which reads it in pairs of digits through hex_value(). Malformed text gives
// nullopt, while a device id out of range throws.
ProtocolAddress::ProtocolAddress(std::string name, std::uint32_t device_id)
    : m_name(std::move(name))
    , m_device(device_id)
{
    if (device_id < kMinDeviceId || device_id > kMaxDeviceId)
        throw Error(ErrorCode::InvalidArgument, "device id out of range");
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> parse_uuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Bytes out;
    out.reserve(16);
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        // Reading i + 1 stays in bounds: the groups between hyphens have even lengths, so the last
        // pair starts at 34. A misplaced hyphen fails here as a non-digit.
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

} // namespace

std::optional<Bytes> parse_service_id(const std::string &text)
{
    std::string_view view = text;
    std::uint8_t kind = 0;
    if (view.starts_with("PNI:")) {
        kind = 1;
        view.remove_prefix(4);
    }
    auto uuid = parse_uuid(view);
    if (!uuid)
        return std::nullopt;
    // 17 bytes in all: the kind (1 after "PNI:", otherwise 0), then the UUID.
    Bytes out {kind};
    out.insert(out.end(), uuid->begin(), uuid->end());
    return out;
}

} // namespace sigproto
