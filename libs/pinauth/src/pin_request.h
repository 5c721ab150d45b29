// The request side of the JSON contract: one flat JSON object whose values are all text, read
// without leaving copies of its values (the PIN, the client state) in freed memory.
#pragma once

#include <optional>
#include <pinauth/bytes.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pinauth::detail {

class PinRequest
{
public:
    // Strict JSON (RFC 8259) over UTF-8; any other value type, a duplicate key, invalid UTF-8,
    // trailing bytes or nesting is refused with a short reason in `error`.
    static std::optional<PinRequest> parse(ByteView json, std::string &error);

    // The decoded text of a member, or none when absent.
    const SecretBytes *find(std::string_view key) const;

private:
    std::vector<std::pair<std::string, SecretBytes>> m_members;
};

// Lower-case hexadecimal, two digits a byte: the only byte form of the contract.
std::optional<SecretBytes> decode_hex(ByteView text);

} // namespace pinauth::detail
