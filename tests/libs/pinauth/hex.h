// Hex text of byte strings, for the vectors and the peer tool's JSON.
#pragma once

#include <pinauth/bytes.h>
#include <stdexcept>
#include <string>

namespace pinauth::test {

inline Bytes from_hex(const std::string &hex)
{
    if (hex.size() % 2)
        throw std::invalid_argument("odd hex length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(ByteView bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

} // namespace pinauth::test
