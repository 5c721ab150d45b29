// Who a session is with: a name and a device. Names that are service ids (account UUIDs) also get
// their 17-byte binary form, used to bind PreKey messages to both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <sigproto/bytes.h>
#include <string>

namespace sigproto {

inline constexpr std::uint32_t kMinDeviceId = 1;
inline constexpr std::uint32_t kMaxDeviceId = 127;

class ProtocolAddress
{
public:
    // Throws InvalidArgument for a device id outside 1..127.
    ProtocolAddress(std::string name, std::uint32_t device_id);

    const std::string &name() const { return m_name; }
    std::uint32_t device_id() const { return m_device; }
    std::string to_string() const { return m_name + "." + std::to_string(m_device); }

    auto operator<=>(const ProtocolAddress &) const = default;

private:
    std::string m_name;
    std::uint32_t m_device;
};

// A hyphenated UUID in either case is an ACI (kind 0); "PNI:" followed by one is a PNI (kind 1).
// Returns kind ‖ 16 UUID bytes, or nothing when the text is neither.
std::optional<Bytes> parse_service_id(const std::string &text);

} // namespace sigproto
