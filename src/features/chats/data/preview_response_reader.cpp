/*
 * Turns the raw bytes of one HTTP answer into a status, a content type and a bounded body, as a
 * state machine driven by feed(). Head bytes gather in m_pending until the blank line, parseHead()
 * then picks the framing, and takeBody() or takeChunked() consumes what follows, with append()
 * watching the bound. m_pending is used again for chunk lines, so it must be empty when the body
 * starts. close() has to report the end of the connection, since a body without a length ends only
 * there or at the bound.
 */
#include "features/chats/data/preview_response_reader.h"

#include <algorithm>
#include <cctype>

namespace chats {

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    // Sizes are compared first because this form of std::equal reads as many characters of b as a
    // has. The casts keep bytes above 127 from reaching std::tolower as negative values, which is
    // undefined behaviour.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x))
            == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits only, and no more than a body could ever need.
std::optional<std::size_t> lengthOf(std::string_view text)
{
    // Signs, spaces and lists such as "5, 5" give no value. Fifteen digits stay below 10^15, so
    // the sum cannot overflow a 64-bit size_t.
    if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), isDigit))
        return std::nullopt;
    std::size_t value = 0;
    for (const char c : text)
        value = value * 10 + static_cast<std::size_t>(c - '0');
    return value;
}

std::optional<std::size_t> hexOf(std::string_view text)
{
    // Eight hex digits reach at most 0xFFFFFFFF, so the value fits even a 32-bit size_t. "1a"
    // gives 1 * 16 + 10 = 26.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    std::size_t value = 0;
    for (const char c : text) {
        int digit;
        if (isDigit(c))
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<std::size_t>(digit);
    }
    return value;
}

} // namespace

void PreviewResponseReader::feed(std::string_view bytes)
{
    if (m_state == State::head) {
        const std::size_t before = m_pending.size();
        // At most 16384 + 4 bytes are held: a full head and its blank line. The inner min keeps
        // the unsigned subtraction from wrapping.
        m_pending.append(bytes.substr(0, kMaxHead + 4 - std::min(before, kMaxHead + 4)));
        const auto end = m_pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (m_pending.size() > kMaxHead)
                fail();
            return;
        }
        if (end > kMaxHead) {
            fail();
            return;
        }
        parseHead(std::string_view(m_pending).substr(0, end));
        if (m_state == State::failed)
            return;
        // Only the head bytes that came with this call are skipped. With 10 bytes held before and
        // the blank line found at 20, used is 20 + 4 - 10 = 14. It cannot wrap: a blank line
        // wholly within the old bytes would have been found by the earlier call.
        const std::size_t used = end + 4 - before; // of these bytes
        // parseHead() was given a view into this buffer and kept only copies, so it can be emptied
        // now; takeChunked() expects it empty for its first line.
        m_pending.clear();
        m_state = State::body;
        // takeBody() runs only when there are bytes, so an empty body has to be finished here or
        // close() would count it as cut short.
        if (m_framing == Framing::length && m_remaining == 0) {
            m_state = State::done;
            return;
        }
        bytes.remove_prefix(used);
    }
    while (m_state == State::body && !bytes.empty()) {
        const std::size_t used = takeBody(bytes);
        bytes.remove_prefix(used);
        if (used == 0)
            break;
    }
}

void PreviewResponseReader::close()
{
    if (m_state == State::body && m_framing == Framing::close)
        m_state = State::done;
    else if (m_state != State::done)
        fail(); // cut short
}

void PreviewResponseReader::parseHead(std::string_view head)
{
    const auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN" and an optional reason.
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || !isDigit(statusLine[7])
        || statusLine[8] != ' ' || !isDigit(statusLine[9]) || !isDigit(statusLine[10])
        || !isDigit(statusLine[11]) || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        fail();
        return;
    }
    m_status = (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');

    std::optional<std::size_t> length;
    bool hasType = false;
    bool chunked = false;
    bool transferCoded = false;
    std::string_view rest
        = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        // Folded lines and lines without a name are not taken.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' '
            || line.front() == '\t') {
            fail();
            return;
        }
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) {
            fail();
            return;
        }
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (sameName(name, "content-type")) {
            if (hasType) {
                fail();
                return;
            }
            hasType = true;
            m_contentType = std::string(value);
        } else if (sameName(name, "content-length")) {
            const auto parsed = lengthOf(value);
            // Repeated lengths are accepted only when they agree: 5 and 5 pass, 5 and 6 fail.
            if (!parsed || (length && *length != *parsed)) {
                fail();
                return;
            }
            length = parsed;
        } else if (sameName(name, "transfer-encoding")) {
            if (transferCoded) {
                fail();
                return;
            }
            transferCoded = true;
            // Only the plain chunked coding; a compressed page is not read.
            chunked = sameName(value, "chunked");
            if (!chunked) {
                fail();
                return;
            }
        }
    }
    // Chunked framing wins over a stated length, which is then ignored. With neither, the body
    // runs until the connection closes.
    if (chunked) {
        m_framing = Framing::chunked;
        m_chunk = Chunk::size;
    } else if (length) {
        m_framing = Framing::length;
        m_remaining = *length;
    } else {
        m_framing = Framing::close;
    }
}

void PreviewResponseReader::append(std::string_view bytes)
{
    m_body.append(bytes);
    if (m_body.size() >= kMaxBody) {
        m_truncated = true;
        m_state = State::done;
    }
}

std::size_t PreviewResponseReader::takeBody(std::string_view bytes)
{
    switch (m_framing) {
    case Framing::close:
        append(bytes);
        return bytes.size();
    case Framing::length: {
        const std::size_t take = std::min(bytes.size(), m_remaining);
        m_remaining -= take;
        append(bytes.substr(0, take));
        if (m_remaining == 0 && m_state == State::body)
            m_state = State::done;
        return bytes.size(); // bytes past the length are not the page's
    }
    case Framing::chunked:
        return takeChunked(bytes);
    }
    return bytes.size();
}

// Takes one step per call, either chunk data or one line, while feed() loops over the rest.
// "4\r\nabcd\r\n0\r\n\r\n" takes five calls: size 4, the data, its empty end line, size 0, and the
// empty line that ends the trailers. Zero is returned only on failure, because the data step is
// entered only with m_remaining above zero.
std::size_t PreviewResponseReader::takeChunked(std::string_view bytes)
{
    if (m_chunk == Chunk::data) {
        const std::size_t take = std::min(bytes.size(), m_remaining);
        m_remaining -= take;
        append(bytes.substr(0, take));
        if (m_remaining == 0)
            m_chunk = Chunk::dataEnd;
        return take;
    }
    // A line: a chunk size, the end of a chunk's data, or a trailer.
    const auto end = bytes.find('\n');
    const std::string_view piece
        = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
    // The bound counts what earlier calls left in m_pending, so a line sent byte by byte cannot
    // grow past 1024 bytes, its line end included.
    if (m_pending.size() + piece.size() > kMaxChunkLine) {
        fail();
        return 0;
    }
    m_pending.append(piece);
    if (end == std::string_view::npos)
        return piece.size();
    if (m_pending.size() < 2 || m_pending[m_pending.size() - 2] != '\r') {
        fail();
        return 0;
    }
    const std::string_view line = std::string_view(m_pending).substr(0, m_pending.size() - 2);
    switch (m_chunk) {
    case Chunk::dataEnd:
        if (!line.empty()) {
            fail();
            return 0;
        }
        m_chunk = Chunk::size;
        break;
    case Chunk::size: {
        const auto size = hexOf(line.substr(0, line.find(';')));
        if (!size) {
            fail();
            return 0;
        }
        m_remaining = *size;
        m_chunk = *size == 0 ? Chunk::trailer : Chunk::data;
        break;
    }
    case Chunk::trailer:
        if (line.empty())
            m_state = State::done;
        break;
    case Chunk::data:
        break;
    }
    m_pending.clear();
    return piece.size();
}

} // namespace chats
