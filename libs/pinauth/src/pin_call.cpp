// vesk_pin_call: the JSON contract around the OPAQUE client. Nothing escapes this function but
// an answer: every failure, including out-of-memory, becomes {"ok":false,"error":...}.
#include "pin_request.h"

#include <cstring>
#include <pinauth/opaque_client.h>
#include <pinauth/vesk_pin_auth.h>
#include <sodium.h>
#include <string>

namespace pinauth::detail {

namespace {

// Answers one JSON request per call by running one protocol step and writing a JSON answer into
// the caller's buffer. vesk_pin_call checks its arguments and parses the request, then run picks
// the step by "op" and validates the values before the protocol work starts. The state from a
// start step travels through the caller as hex and comes back with the matching finish step.
// Refusal and Error exceptions end the work; the buffer is then wiped and refuse writes an error
// answer from its beginning.
constexpr std::size_t kMaxRequest = 16384;
constexpr std::size_t kMaxContext = 1024;
// The blind alone.
constexpr std::size_t kRegistrationStateSize = 32;
// A serialized LoginState: 32 + 32 + 96.
constexpr std::size_t kLoginStateSize = 160;

// A refusal whose text goes into the answer.
struct Refusal
{
    // Not owned: it must be a string literal or live as long, because vesk_pin_call reads it after
    // the exception object is gone.
    const char *text;
};

// Writes the answer straight into the caller's buffer, so no second copy of the export key or
// the client state exists in this library's memory.
class AnswerWriter
{
public:
    AnswerWriter(std::uint8_t *out, std::size_t capacity)
        : m_out(out)
        , m_capacity(capacity)
    { }

    void text(std::string_view s)
    {
        // m_length never exceeds m_capacity, so this subtraction cannot wrap.
        if (m_capacity - m_length < s.size())
            throw Refusal {"the answer does not fit the response buffer"};
        std::memcpy(m_out + m_length, s.data(), s.size());
        m_length += s.size();
    }

    void hex_field(std::string_view key, ByteView bytes, bool first)
    {
        text(first ? "\"" : ",\"");
        text(key);
        text("\":\"");
        // Checks the room for all digits at once, 64 for a 32-byte value, so the loop can write
        // without further checks.
        if (m_capacity - m_length < 2 * bytes.size())
            throw Refusal {"the answer does not fit the response buffer"};
        static constexpr char kDigits[] = "0123456789abcdef";
        for (const auto byte : bytes) {
            // High half first: 0xa7 becomes "a7".
            m_out[m_length++] = static_cast<std::uint8_t>(kDigits[byte >> 4]);
            m_out[m_length++] = static_cast<std::uint8_t>(kDigits[byte & 0x0f]);
        }
        text("\"");
    }

    std::size_t length() const { return m_length; }

    // Clears what this writer has written, not the whole capacity.
    void wipe()
    {
        sodium_memzero(m_out, m_length);
        m_length = 0;
    }

private:
    std::uint8_t *m_out;
    std::size_t m_capacity;
    std::size_t m_length = 0;
};

// The returned reference points into the request, which must outlive it.
const SecretBytes &require(const PinRequest &request, std::string_view key, const char *missing)
{
    const SecretBytes *value = request.find(key);
    if (!value)
        throw Refusal {missing};
    return *value;
}

SecretBytes require_pin(const PinRequest &request)
{
    const SecretBytes &pin = require(request, "pin", "missing \"pin\"");
    // A wrong length skips the loop. The PIN is text, so leading zeros count: 000123 passes.
    bool digits = pin.size() == 6;
    for (std::size_t i = 0; digits && i < pin.size(); ++i)
        digits = pin.data()[i] >= '0' && pin.data()[i] <= '9';
    if (!digits)
        throw Refusal {"\"pin\" must be six ASCII digits"};
    return pin.copy();
}

SecretBytes require_hex(const PinRequest &request, std::string_view key, std::size_t size,
    const char *missing, const char *malformed)
{
    const SecretBytes &text = require(request, key, missing);
    // Checked before decoding: a 32-byte value must be exactly 64 characters, and other lengths
    // are refused without allocating an output buffer.
    if (text.size() != 2 * size)
        throw Refusal {malformed};
    auto bytes = decode_hex(text.view());
    if (!bytes)
        throw Refusal {malformed};
    return std::move(*bytes);
}

void run(const PinRequest &request, AnswerWriter &answer)
{
    const SecretBytes &op = require(request, "op", "missing \"op\"");
    const std::string_view name(reinterpret_cast<const char *>(op.data()), op.size());
    SystemRng rng;
    if (name == "register_start") {
        const SecretBytes pin = require_pin(request);
        // The step runs before any of the answer is written, so a failure inside it leaves the
        // response untouched. The other branches keep the same order.
        const RegistrationStart start = registration_start(pin.view(), rng);
        answer.text("{\"ok\":true,\"value\":{");
        answer.hex_field("state", start.blind.view(), true);
        answer.hex_field("message", start.request, false);
        answer.text("}}");
    } else if (name == "register_finish") {
        const SecretBytes pin = require_pin(request);
        const SecretBytes state = require_hex(request, "state", kRegistrationStateSize,
            "missing \"state\"", "\"state\" is not a 32-byte lower-case hex value");
        const SecretBytes message = require_hex(request, "message", kRegistrationResponseSize,
            "missing \"message\"", "\"message\" is not a 64-byte lower-case hex value");
        // Empty identities default to the public keys; client_finish must pass the same, or the
        // envelope would not open.
        const RegistrationResult result
            = registration_finish(pin.view(), state.view(), message.view(), Ksf::Argon2id, {}, rng);
        answer.text("{\"ok\":true,\"value\":{");
        answer.hex_field("message", result.record, true);
        answer.hex_field("export", result.export_key.view(), false);
        answer.text("}}");
    } else if (name == "client_start") {
        const SecretBytes pin = require_pin(request);
        const LoginStart start = login_start(pin.view(), rng);
        answer.text("{\"ok\":true,\"value\":{");
        // The serialized temporary lives until this statement ends, long enough for its hex to be
        // written, and then wipes itself.
        answer.hex_field("state", start.state.serialize().view(), true);
        answer.hex_field("message", start.ke1, false);
        answer.text("}}");
    } else if (name == "client_finish") {
        const SecretBytes pin = require_pin(request);
        const SecretBytes state = require_hex(request, "state", kLoginStateSize,
            "missing \"state\"", "\"state\" is not a 160-byte lower-case hex value");
        const SecretBytes message = require_hex(request, "message", kKe2Size, "missing \"message\"",
            "\"message\" is not a 320-byte lower-case hex value");
        const SecretBytes &context = require(request, "context", "missing \"context\"");
        // The parser has already validated the UTF-8, so only the length is checked, in bytes and
        // not in characters.
        if (context.empty() || context.size() > kMaxContext)
            throw Refusal {"\"context\" must be 1 to 1024 bytes of UTF-8"};
        const LoginState login = LoginState::deserialize(state.view());
        const LoginResult result
            = login_finish(pin.view(), login, message.view(), context.view(), Ksf::Argon2id, {});
        answer.text("{\"ok\":true,\"value\":{");
        answer.hex_field("message", result.ke3, true);
        answer.hex_field("export", result.export_key.view(), false);
        answer.text("}}");
    } else {
        throw Refusal {"unknown \"op\""};
    }
}

// Wording for the JSON answer, separate from to_string. Internal shares the fallback with any
// value outside the enum.
const char *describe(ErrorCode code)
{
    switch (code) {
    case ErrorCode::InvalidInput:
        return "invalid input";
    case ErrorCode::InvalidPoint:
        return "the server message holds an invalid group element";
    case ErrorCode::EnvelopeRecovery:
        return "the PIN does not open this credential response";
    case ErrorCode::ServerAuthentication:
        return "the server message failed authentication";
    case ErrorCode::Internal:
        break;
    }
    return "internal failure";
}

// {"ok":false,"error":"..."}; the texts are ASCII, quotes and backslashes escaped here.
intptr_t refuse(std::uint8_t *response, std::size_t capacity, const char *text)
{
    // This writer starts at offset 0 and knows nothing of an earlier one on the same buffer, so
    // earlier output has to be wiped before the call.
    AnswerWriter answer(response, capacity);
    try {
        answer.text("{\"ok\":false,\"error\":\"");
        for (const char *c = text; *c; ++c) {
            // Only the backslash is added here; the character itself follows below, so "pin" with
            // its quotes goes out as \"pin\".
            if (*c == '"' || *c == '\\')
                answer.text("\\");
            // Bytes outside printable ASCII are dropped, not escaped.
            if (static_cast<unsigned char>(*c) >= 0x20 && static_cast<unsigned char>(*c) < 0x7f)
                answer.text(std::string_view(c, 1));
        }
        answer.text("\"}");
    } catch (const Refusal &) {
        answer.wipe();
        return -1;
    }
    return static_cast<intptr_t>(answer.length());
}

} // namespace

} // namespace pinauth::detail

extern "C" intptr_t vesk_pin_call(
    const uint8_t *request, size_t request_length, uint8_t *response, size_t response_capacity)
{
    using namespace pinauth::detail;
    if (!response || response_capacity == 0)
        return -1;
    if (!request || request_length == 0 || request_length > kMaxRequest)
        return refuse(response, response_capacity, "the request must be 1 to 16384 bytes");
    // Declared outside the try so that the failure path can still wipe what was written.
    AnswerWriter answer(response, response_capacity);
    const char *failure = nullptr;
    try {
        if (sodium_init() < 0)
            return refuse(response, response_capacity, "libsodium failed to initialise");
        std::string why;
        const auto parsed = PinRequest::parse({request, request_length}, why);
        if (!parsed) {
            why = "malformed request: " + why;
            return refuse(response, response_capacity, why.c_str());
        }
        run(*parsed, answer);
        return static_cast<intptr_t>(answer.length());
    } catch (const Refusal &refusal) {
        failure = refusal.text;
    } catch (const pinauth::Error &error) {
        failure = describe(error.code());
    } catch (...) {
        failure = "internal failure";
    }
    // An error answer is often shorter than the partial one it replaces; without this, hex of a
    // state or export key could remain behind it.
    answer.wipe();
    return refuse(response, response_capacity, failure);
}
