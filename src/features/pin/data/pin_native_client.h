#pragma once

// The client of the native PIN library (libvesk_pin_auth beside the program): one JSON request
// per call of `vesk_pin_call`, each on a worker thread of its own that opens the library, calls
// it once and closes it again. Requests are built in self-wiping buffers because they carry the
// PIN; answers are read strictly and every byte value lands in SecretBytes.

#include "core/crypto/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

namespace pin {

// A start of a login or registration. Owned by the operation that started the exchange and
// shared with a finish in flight, so that dispose() during the library call is noticed.
struct PinNativeStart
{
    core::SecretBytes message;
    core::SecretBytes state;
    bool cancelled = false;
    void dispose()
    {
        cancelled = true;
        message.clear();
        state.clear();
    }
};

struct PinNativeLogin
{
    core::SecretBytes message; // 64 bytes, the final login message
    core::SecretBytes exportKey; // 64 bytes
    void dispose()
    {
        message.clear();
        exportKey.clear();
    }
};

struct PinNativeRegistration
{
    core::SecretBytes message; // 192 bytes, the registration upload
    core::SecretBytes exportKey; // 64 bytes
    void dispose()
    {
        message.clear();
        exportKey.clear();
    }
};

class PinNativeClient
{
public:
    using Entry = std::intptr_t (*)(const std::uint8_t *, std::size_t, std::uint8_t *, std::size_t);
    // One answer's value object: key to text (hex or plain); booleans are not used in values.
    using Value = std::map<std::string, core::SecretBytes>;

    static constexpr std::size_t kCapacity = 16384;

    explicit PinNativeClient(std::string libraryPath);
    // Tests: the entry point given directly, no library file.
    explicit PinNativeClient(Entry entry);

    // libvesk_pin_auth.so in the directory of the running program.
    static std::string platformLibrary();
    const std::string &libraryPath() const { return m_path; }

    static bool valid(std::string_view pin);

    QCoro::Task<std::shared_ptr<PinNativeStart>> startLogin(core::SecretBytes pin) const;
    QCoro::Task<std::shared_ptr<PinNativeStart>> startRegistration(core::SecretBytes pin) const;
    // None when this response does not open with this PIN.
    QCoro::Task<std::optional<PinNativeLogin>> finishLogin(core::SecretBytes pin,
        std::shared_ptr<PinNativeStart> start, core::SecretBytes response,
        std::string context) const;
    QCoro::Task<PinNativeRegistration> finishRegistration(core::SecretBytes pin,
        std::shared_ptr<PinNativeStart> start, core::SecretBytes response) const;

    // One library call with a request already encoded as JSON text: the value object, or none
    // when the library answered "ok": false. Public for the answer-reading tests.
    QCoro::Task<std::optional<Value>> call(core::SecretBytes request) const;
    // Reads one hex field of an answer, optionally of an exact byte length.
    static core::SecretBytes bytes(const Value &value, const std::string &key,
        std::optional<std::size_t> exact = std::nullopt);

private:
    QCoro::Task<std::shared_ptr<PinNativeStart>> start(
        const char *operation, core::SecretBytes pin, std::size_t messageSize) const;

    std::string m_path;
    Entry m_entry = nullptr;
};

} // namespace pin
