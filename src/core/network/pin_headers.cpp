/*
 * Judges the PIN buffers before building any header, so a refusal leaves by exception with nothing
 * to send. Otherwise the bearer goes in first, then whichever of proof and grant is present, as
 * Base64.
 */
#include "core/network/pin_headers.h"

#include "core/encoding/base64.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace core {

namespace {

bool anyNonZero(const SecretBytes &secret)
{
    // An empty buffer has no non-zero byte either, so it counts as wiped.
    const auto bytes = secret.view();
    return std::any_of(bytes.begin(), bytes.end(), [](auto b) { return b != 0; });
}

} // namespace

HttpHeaders pinHeaders(const std::string &deviceSecret,
    const std::shared_ptr<const SecretBytes> &pinProof,
    const std::shared_ptr<const SecretBytes> &pinGrant, const std::function<bool()> &grantValid,
    const std::function<void(PinRefusal)> &refuse)
{
    std::optional<PinRefusal> refusal;
    // The lease is asked first: a grant both expired and wiped gives sessionOver, not locked. An
    // empty grantValid skips this check.
    if (pinGrant && grantValid && !grantValid())
        refusal = PinRefusal::sessionOver;
    else if ((pinGrant && (pinProof || pinGrant->size() != 32 || !anyNonZero(*pinGrant)))
        || (pinProof && !anyNonZero(*pinProof)))
        refusal = PinRefusal::locked;
    if (refusal) {
        refuse(*refusal);
        // Reached only if refuse returns; throwing here still keeps the headers from the caller.
        throw std::logic_error("a PIN refusal went without its failure");
    }
    HttpHeaders headers;
    headers.set("Authorization", QByteArray::fromStdString("Bearer " + deviceSecret));
    if (pinProof)
        headers.set("X-Pin-Proof", QByteArray::fromStdString(base64::encode(pinProof->view())));
    if (pinGrant)
        headers.set("X-Pin-Grant", QByteArray::fromStdString(base64::encode(pinGrant->view())));
    return headers;
}

} // namespace core
