/*
 * Splits a scanned text at its colons into a link's id, public key and secret, and joins the three
 * back into the same form.
 */
#include "features/devices/domain/device_link_qr.h"

#include "features/devices/domain/device_link_failure.h"

#include <vector>

namespace devices {

namespace {

constexpr std::size_t kMaxQrText = 4096; // a scanned image may hold anything

} // namespace

DeviceLinkQr DeviceLinkQr::parse(std::string_view text)
{
    std::vector<std::string_view> parts;
    if (text.size() <= kMaxQrText) {
        std::size_t start = 0;
        // Six pieces are enough to prove a surplus: "vesk-link:v2:a:b:c:d" stops at six and fails
        // the test for five. Text over the limit yields no pieces and fails the same test.
        while (parts.size() < 6) {
            const auto colon = text.find(':', start);
            parts.push_back(
                text.substr(start, colon == std::string_view::npos ? colon : colon - start));
            if (colon == std::string_view::npos)
                break;
            start = colon + 1;
        }
    }
    if (parts.size() != 5 || parts[0] != "vesk-link" || parts[1] != "v2" || parts[2].empty()
        || parts[3].empty() || parts[4].empty())
        throw DeviceLinkFailure(link_text::kNotLinkQr);
    return {std::string(parts[2]), std::string(parts[3]), std::string(parts[4])};
}

std::string DeviceLinkQr::value() const
{
    return "vesk-link:v2:" + linkId + ':' + publicKey + ':' + secret;
}

} // namespace devices
