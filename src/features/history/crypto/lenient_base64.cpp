/*
 * Collects six bits per character in a buffer and emits a byte whenever eight are ready. One
 * character outside the standard alphabet, a misplaced '=' included, rejects the whole text.
 */
#include "features/history/crypto/lenient_base64.h"

namespace history {

namespace {

int valueOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    // The loop stops before the padding: "TQ==" feeds 19 and 16, 12 bits in all, so 0x4D goes out
    // and the last four bits are dropped.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int v = valueOf(text[i]);
        if (v < 0)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

} // namespace history
