// A small strict JSON reader for the request object. A general parser would grow its strings by
// reallocation and leave unwiped copies of the PIN behind; this one decodes each value once into
// a buffer that wipes itself.
#include "pin_request.h"

#include <cstring>

namespace pinauth::detail {

namespace {

// Reads a flat JSON object whose keys and values are all strings, and keeps the values in buffers
// that wipe themselves. PinRequest::parse moves a cursor forward over the bytes: take and
// skip_space handle the punctuation, while string decodes one quoted text, resolves its escapes
// and checks its UTF-8. The first problem ends the parse with a text in error and no request.
// Numbers, booleans, null, arrays and nested objects are refused. Callers then look values up with
// find and turn hex into bytes with decode_hex.
class Reader
{
public:
    explicit Reader(ByteView json)
        : m_json(json)
    { }

    bool at_end() const { return m_pos == m_json.size(); }

    void skip_space()
    {
        while (m_pos < m_json.size()) {
            const auto c = m_json[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_pos;
        }
    }

    // Advances only on a match, so parse can try '}' first and then ',' at the same position.
    bool take(std::uint8_t expected)
    {
        if (m_pos < m_json.size() && m_json[m_pos] == expected) {
            ++m_pos;
            return true;
        }
        return false;
    }

    bool peek(std::uint8_t expected) const
    {
        return m_pos < m_json.size() && m_json[m_pos] == expected;
    }

    // A JSON string, decoded to UTF-8 and checked to be valid UTF-8.
    std::optional<SecretBytes> string(std::string &error)
    {
        if (!take('"')) {
            error = "values must be text";
            return std::nullopt;
        }
        // Decoded text is never longer than its escaped form.
        std::size_t end = m_pos;
        // Steps over a backslash and the byte after it together, so an escaped quote does not end
        // the text.
        while (end < m_json.size() && m_json[end] != '"')
            end += m_json[end] == '\\' ? 2 : 1;
        // The test is >= because a backslash as the last byte carries end one past the size.
        if (end >= m_json.size()) {
            error = "unterminated text";
            return std::nullopt;
        }
        // Sized once and never grown: a\"b takes 4 raw bytes and decodes to 3.
        SecretBytes scratch(end - m_pos);
        std::size_t length = 0;
        // The scan above has found an unescaped closing quote, so this loop stops there and needs
        // no bounds check of its own.
        while (!take('"')) {
            const std::uint8_t c = m_json[m_pos++];
            if (c < 0x20) {
                error = "control character in text";
                return std::nullopt;
            }
            if (c != '\\') {
                scratch.data()[length++] = c;
                continue;
            }
            if (!unescape(scratch, length, error))
                return std::nullopt;
        }
        // Only the first length bytes were written; escapes leave the rest of scratch unused.
        const ByteView decoded = scratch.view().first(length);
        if (!valid_utf8(decoded)) {
            error = "text is not valid UTF-8";
            return std::nullopt;
        }
        // Returns a copy of exactly the decoded size; scratch wipes itself on the way out.
        return SecretBytes(decoded);
    }

private:
    bool hex4(std::uint32_t &value)
    {
        // m_pos never exceeds the size here, so the subtraction cannot wrap.
        if (m_json.size() - m_pos < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t c = m_json[m_pos++];
            // Each new digit moves the earlier ones up: "00e9" gives 0xe9.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value |= c - 'A' + 10;
            else
                return false;
        }
        return true;
    }

    bool unescape(SecretBytes &out, std::size_t &length, std::string &error)
    {
        // Set up front so that each failing return below carries it.
        error = "bad escape in text";
        if (m_pos >= m_json.size())
            return false;
        const std::uint8_t c = m_json[m_pos++];
        static constexpr std::string_view kFrom = "\"\\/bfnrt";
        static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        // The two tables pair up by index: 'n' is at 5 in kFrom, and kTo[5] is a line feed.
        if (const auto at = kFrom.find(static_cast<char>(c)); at != std::string_view::npos) {
            out.data()[length++] = static_cast<std::uint8_t>(kTo[at]);
            return true;
        }
        if (c != 'u')
            return false;
        std::uint32_t code = 0;
        if (!hex4(code))
            return false;
        if (code >= 0xdc00 && code <= 0xdfff)
            return false; // a low surrogate without its high half
        if (code >= 0xd800 && code <= 0xdbff) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff)
                return false;
            // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        // \uXXXX is six bytes (twelve for a pair) and its UTF-8 form at most four: it fits.
        std::uint8_t *p = out.data() + length;
        // Picks the shortest form: 0xe9 becomes c3 a9, 0x20ac becomes e2 82 ac, 0x1f600 becomes f0
        // 9f 98 80.
        if (code < 0x80) {
            p[0] = static_cast<std::uint8_t>(code);
            length += 1;
        } else if (code < 0x800) {
            p[0] = static_cast<std::uint8_t>(0xc0 | (code >> 6));
            p[1] = static_cast<std::uint8_t>(0x80 | (code & 0x3f));
            length += 2;
        } else if (code < 0x10000) {
            p[0] = static_cast<std::uint8_t>(0xe0 | (code >> 12));
            p[1] = static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3f));
            p[2] = static_cast<std::uint8_t>(0x80 | (code & 0x3f));
            length += 3;
        } else {
            p[0] = static_cast<std::uint8_t>(0xf0 | (code >> 18));
            p[1] = static_cast<std::uint8_t>(0x80 | ((code >> 12) & 0x3f));
            p[2] = static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3f));
            p[3] = static_cast<std::uint8_t>(0x80 | (code & 0x3f));
            length += 4;
        }
        error.clear();
        return true;
    }

    static bool valid_utf8(ByteView text)
    {
        std::size_t i = 0;
        while (i < text.size()) {
            const std::uint8_t c = text[i];
            std::size_t extra = 0;
            std::uint32_t code = 0;
            if (c < 0x80) {
                ++i;
                continue;
            } else if ((c & 0xe0) == 0xc0) {
                extra = 1;
                code = c & 0x1f;
            } else if ((c & 0xf0) == 0xe0) {
                extra = 2;
                code = c & 0x0f;
            } else if ((c & 0xf8) == 0xf0) {
                extra = 3;
                code = c & 0x07;
            } else {
                return false;
            }
            // The remaining count includes the lead byte, so it must be greater than extra, not
            // just equal.
            if (text.size() - i <= extra)
                return false;
            for (std::size_t k = 1; k <= extra; ++k) {
                if ((text[i + k] & 0xc0) != 0x80)
                    return false;
                code = (code << 6) | (text[i + k] & 0x3f);
            }
            static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
            // kMin rejects overlong forms: c0 80 decodes to 0, below the 0x80 that two bytes must
            // reach. Surrogates and values past the Unicode limit are refused too.
            if (code < kMin[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return false;
            i += extra + 1;
        }
        return true;
    }

    ByteView m_json;
    std::size_t m_pos = 0;
};

} // namespace

std::optional<PinRequest> PinRequest::parse(ByteView json, std::string &error)
{
    Reader reader(json);
    PinRequest request;
    reader.skip_space();
    if (!reader.take('{')) {
        error = "the request is not a JSON object";
        return std::nullopt;
    }
    reader.skip_space();
    // An empty object is accepted here; a key that a step needs is found missing only at lookup.
    if (!reader.take('}')) {
        for (;;) {
            reader.skip_space();
            auto key = reader.string(error);
            if (!key)
                return std::nullopt;
            std::string name(reinterpret_cast<const char *>(key->data()), key->size());
            if (request.find(name)) {
                error = "duplicate key";
                return std::nullopt;
            }
            reader.skip_space();
            if (!reader.take(':')) {
                error = "expected ':'";
                return std::nullopt;
            }
            reader.skip_space();
            auto value = reader.string(error);
            if (!value)
                return std::nullopt;
            request.m_members.emplace_back(std::move(name), std::move(*value));
            reader.skip_space();
            if (reader.take('}'))
                break;
            // After a comma the loop demands another key, so a trailing comma before '}' is
            // refused.
            if (!reader.take(',')) {
                error = "expected ',' or '}'";
                return std::nullopt;
            }
        }
    }
    reader.skip_space();
    if (!reader.at_end()) {
        error = "trailing bytes after the object";
        return std::nullopt;
    }
    return request;
}

// Returns null when the key is absent. The pointer refers into this request's members and is valid
// only as long as they stay in place.
const SecretBytes *PinRequest::find(std::string_view key) const
{
    for (const auto &[name, value] : m_members) {
        if (name == key)
            return &value;
    }
    return nullptr;
}

// Two digits make a byte, high half first: "a7" gives 0x0a, then 0xa0 | 7 = 0xa7. Empty text gives
// an empty buffer, not nullopt, so callers check the length they expect.
std::optional<SecretBytes> decode_hex(ByteView text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    SecretBytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint8_t byte = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const std::uint8_t c = text[2 * i + k];
            byte <<= 4;
            if (c >= '0' && c <= '9')
                byte |= c - '0';
            else if (c >= 'a' && c <= 'f')
                byte |= c - 'a' + 10;
            else
                return std::nullopt; // upper case included: the contract is lower-case only
        }
        out.data()[i] = byte;
    }
    return out;
}

} // namespace pinauth::detail
