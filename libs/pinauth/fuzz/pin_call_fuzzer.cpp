// Feeds arbitrary bytes to vesk_pin_call: it must answer every one with a bounded, well-formed
// count and never crash, leak or read past the request.
#include <cstdint>
#include <cstdlib>
#include <pinauth/vesk_pin_auth.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // An exact-size copy, so the sanitizer catches any read past the request's end.
    std::vector<std::uint8_t> request(data, data + size);
    std::vector<std::uint8_t> response(16384);
    const intptr_t written = vesk_pin_call(request.empty() ? nullptr : request.data(),
        request.size(), response.data(), response.size());
    if (written < 1 || written > static_cast<intptr_t>(response.size()))
        std::abort();
    if (response[0] != '{' || response[static_cast<std::size_t>(written) - 1] != '}')
        std::abort();
    return 0;
}
