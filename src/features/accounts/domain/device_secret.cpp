/*
 * Makes, checks and compares the device credential as Base64 text. Both factories end in one
 * shared, read-only buffer, which the readers and the comparison then use. Incoming text is
 * decoded only as a check; the text itself is what is kept.
 */
#include "features/accounts/domain/device_secret.h"

#include "core/encoding/base64.h"
#include "core/failure/failure.h"

#include <sodium.h>

namespace accounts {

DeviceSecret DeviceSecret::generate()
{
    const auto bytes = core::SecretBytes::random(kByteLength);
    std::string text = core::base64::encode(bytes.view());
    auto secret = std::make_shared<const core::SecretBytes>(core::SecretBytes::fromText(text));
    // std::string frees its buffer without clearing it, so this plain copy is wiped by hand.
    sodium_memzero(text.data(), text.size());
    return DeviceSecret(std::move(secret));
}

DeviceSecret DeviceSecret::fromText(std::string_view text)
{
    // 32 bytes make 11 groups of up to three, at four characters each: 44.
    if (text.size() != kTextLength)
        throw core::FormatError("device secret: wrong length");
    // Throws the decoder's own FormatError for text that is not canonical Base64 of 32 bytes.
    core::base64::decodeSecret(text, kByteLength, "device secret");
    return DeviceSecret(
        std::make_shared<const core::SecretBytes>(core::SecretBytes::fromText(text)));
}

std::string_view DeviceSecret::text() const
{
    // Null once this object has been moved from.
    if (!m_text)
        return {};
    const auto view = m_text->view();
    return {reinterpret_cast<const char *>(view.data()), view.size()};
}

std::string DeviceSecret::bearer() const
{
    return "Bearer " + std::string(text());
}

bool DeviceSecret::operator==(const DeviceSecret &other) const
{
    if (m_text == other.m_text)
        return true;
    if (!m_text || !other.m_text)
        return false;
    return *m_text == *other.m_text;
}

} // namespace accounts
