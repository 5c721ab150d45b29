#pragma once

// The headers of a request the server's PIN guard checks: the device's bearer and the PIN
// session's proof or grant. The clients behind the guard share it and each turns a refusal into
// its own failure.

#include "core/crypto/secret_bytes.h"
#include "core/network/http_types.h"

#include <functional>
#include <memory>
#include <string>

namespace core {

// Why the PIN session cannot vouch for a request now.
enum class PinRefusal {
    // The session's lease is gone.
    sessionOver,
    // A wiped buffer, both a proof and a grant, or a grant that is not 32 bytes: the session
    // behind the client is over or was never there. The server judges a proof's length.
    locked,
};

// The headers, or what `refuse` throws for the refusal (the client's own failure); no request
// goes out without the PIN session's word. The buffers belong to whoever built the client and
// may be wiped at any time.
HttpHeaders pinHeaders(const std::string &deviceSecret,
    const std::shared_ptr<const SecretBytes> &pinProof,
    const std::shared_ptr<const SecretBytes> &pinGrant, const std::function<bool()> &grantValid,
    const std::function<void(PinRefusal)> &refuse);

} // namespace core
