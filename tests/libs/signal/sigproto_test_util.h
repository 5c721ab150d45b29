// Small helpers shared by the protocol tests: hex, error capture.
#pragma once

#include <functional>
#include <optional>
#include <sigproto/bytes.h>
#include <sigproto/errors.h>
#include <string>

namespace sigproto::test {

// Reads digits in pairs, so "0102" gives two bytes and empty text gives none; a lone last digit is
// dropped, because the loop needs i + 1 inside the text.
inline Bytes hex(const std::string &text)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(ByteView bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Empty means f returned normally; an exception that is not an Error passes through to the test.
inline std::optional<ErrorCode> error_code_of(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.code();
    }
    return std::nullopt;
}

inline Bytes copy_of(ByteView view)
{
    return Bytes(view.begin(), view.end());
}

} // namespace sigproto::test
