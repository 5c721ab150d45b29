#pragma once

// Reads one HTTP/1.1 answer of a page fetched for a link preview, fed in pieces as they arrive:
// the status line, the headers it needs, and the body (plain, by length, or chunked) up to a
// bound. Anything malformed fails the whole answer; the page is outside input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chats {

class PreviewResponseReader
{
public:
    static constexpr std::size_t kMaxHead = 16384;
    static constexpr std::size_t kMaxBody = 262144;
    static constexpr std::size_t kMaxChunkLine = 1024;

    enum class State { head, body, done, failed };

    // Takes the next bytes of the connection; nothing more is taken once done or failed.
    void feed(std::string_view bytes);
    // The far end closed the connection.
    void close();

    State state() const { return m_state; }
    bool done() const { return m_state == State::done; }
    int status() const { return m_status; }
    const std::string &contentType() const { return m_contentType; }
    // Whether reading stopped at the bound before the page ended.
    bool truncated() const { return m_truncated; }
    const std::string &body() const { return m_body; }

private:
    enum class Framing { close, length, chunked };
    enum class Chunk { size, data, dataEnd, trailer };

    void fail() { m_state = State::failed; }
    void parseHead(std::string_view head);
    std::size_t takeBody(std::string_view bytes);
    std::size_t takeChunked(std::string_view bytes);
    void append(std::string_view bytes);

    State m_state = State::head;
    std::string m_pending; // head bytes, or a partial chunk line
    int m_status = 0;
    std::string m_contentType;
    Framing m_framing = Framing::close;
    std::size_t m_remaining = 0; // of the length, or of the current chunk
    Chunk m_chunk = Chunk::size;
    std::string m_body;
    bool m_truncated = false;
};

} // namespace chats
