#pragma once

#include "core/crypto/secret_bytes.h"

#include <memory>
#include <string>
#include <string_view>

namespace accounts {

// The credential of this device: standard padded Base64 of 32 random bytes (44 characters).
// The text lives in guarded memory that is wiped when the last copy goes; copies share it, as
// the value never changes. It has no text form: nothing prints it by accident.
class DeviceSecret
{
public:
    static constexpr std::size_t kTextLength = 44;
    static constexpr std::size_t kByteLength = 32;

    // Fresh from the system's secure random source.
    static DeviceSecret generate();
    // Exactly 44 characters of canonical Base64 decoding to 32 bytes; FormatError otherwise.
    static DeviceSecret fromText(std::string_view text);

    std::string_view text() const;
    // "Bearer <secret>", for the Authorization header.
    std::string bearer() const;

    // Constant time.
    bool operator==(const DeviceSecret &other) const;

private:
    explicit DeviceSecret(std::shared_ptr<const core::SecretBytes> text)
        : m_text(std::move(text))
    { }
    std::shared_ptr<const core::SecretBytes> m_text;
};

} // namespace accounts
