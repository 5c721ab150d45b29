// Test-only peer tool: one JSON request a line on stdin, one JSON answer a line on stdout.
// "register_*"/"login_*" drive the C++ interface (any context, identities, KSF); "pin_call" hands
// a request to vesk_pin_call of the shared library named on the command line, loaded as App does.
#include "hex.h"

#include <dlfcn.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <pinauth/opaque_client.h>
#include <pinauth/vesk_pin_auth.h>
#include <string>

namespace {

using nlohmann::json;
using namespace pinauth;
using pinauth::test::from_hex;
using pinauth::test::to_hex;

// A missing key or a value that is not a string makes nlohmann::json throw, and main turns that
// into a "peer: ..." answer, so callers need no check of their own.
Bytes hex_in(const json &request, const char *key)
{
    return from_hex(request.at(key).get<std::string>());
}

// Only the exact word "identity" selects the identity function. An absent field and any other
// string both give Argon2id, so a misspelt name does not raise an error.
Ksf ksf_of(const json &request)
{
    return request.value("ksf", "argon2id") == "identity" ? Ksf::Identity : Ksf::Argon2id;
}

// A key that is absent leaves its field as Identities default-constructs it, which is kept apart
// from a key that is present with an empty value.
Identities identities_of(const json &request)
{
    Identities ids;
    if (request.contains("client_identity"))
        ids.client = hex_in(request, "client_identity");
    if (request.contains("server_identity"))
        ids.server = hex_in(request, "server_identity");
    return ids;
}

using PinCall = intptr_t (*)(const uint8_t *, size_t, uint8_t *, size_t);

json pin_call(const char *library_path, const std::string &request)
{
    // RTLD_NOW resolves the library's undefined symbols here, so a library that cannot be linked
    // gives an error answer instead of failing in the middle of the call. RTLD_LOCAL keeps its
    // symbols out of the lookups of libraries loaded later.
    void *library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return {{"ok", false}, {"error", dlerror()}};
    const auto call = reinterpret_cast<PinCall>(dlsym(library, "vesk_pin_call"));
    std::string answer(16384, '\0');
    const intptr_t count = call(reinterpret_cast<const uint8_t *>(request.data()), request.size(),
        reinterpret_cast<uint8_t *>(answer.data()), answer.size());
    dlclose(library);
    // The count is passed on as returned, so the caller also sees zero and negative results. Only
    // a positive count marks answer bytes, and these already sit in a local string when the
    // library is closed.
    return {{"count", count},
        {"answer", count > 0 ? answer.substr(0, static_cast<std::size_t>(count)) : ""}};
}

// Nothing is kept between requests: what a start command must remember goes back to the caller as
// hex ("blind" or "state") and has to come in again with the matching finish command.
json handle(const json &request, const char *library_path)
{
    SystemRng rng;
    const std::string cmd = request.at("cmd").get<std::string>();
    if (cmd == "pin_call")
        return pin_call(library_path, request.at("request").get<std::string>());
    // Read after the pin_call branch, which needs no password, but before the other commands are
    // told apart. An unknown command without a password therefore reports the missing key, not
    // "unknown cmd".
    const Bytes password = hex_in(request, "password");
    if (cmd == "register_start") {
        const auto start = registration_start(password, rng);
        return {{"ok", true}, {"request", to_hex(start.request)},
            {"blind", to_hex(start.blind.view())}};
    }
    if (cmd == "register_finish") {
        const Bytes blind = hex_in(request, "blind");
        const auto result = registration_finish(password, blind, hex_in(request, "response"),
            ksf_of(request), identities_of(request), rng);
        return {{"ok", true}, {"record", to_hex(result.record)},
            {"export_key", to_hex(result.export_key.view())}};
    }
    if (cmd == "login_start") {
        const auto start = login_start(password, rng);
        return {{"ok", true}, {"ke1", to_hex(start.ke1)},
            {"state", to_hex(start.state.serialize().view())}};
    }
    if (cmd == "login_finish") {
        const auto state = LoginState::deserialize(hex_in(request, "state"));
        const auto result = login_finish(password, state, hex_in(request, "ke2"),
            hex_in(request, "context"), ksf_of(request), identities_of(request));
        return {{"ok", true}, {"ke3", to_hex(result.ke3)},
            {"session_key", to_hex(result.session_key.view())},
            {"export_key", to_hex(result.export_key.view())}};
    }
    return {{"ok", false}, {"error", "unknown cmd"}};
}

} // namespace

int main(int argc, char **argv)
{
    const char *library_path = argc > 1 ? argv[1] : "libvesk_pin_auth.so";
    std::string line;
    while (std::getline(std::cin, line)) {
        json answer;
        // Each line has its own try block, so a bad request costs one error answer and the loop
        // goes on. Library errors carry the bare code name; the "peer: " prefix marks other
        // exceptions, such as malformed JSON.
        try {
            answer = handle(json::parse(line), library_path);
        } catch (const pinauth::Error &e) {
            answer = {{"ok", false}, {"error", to_string(e.code())}};
        } catch (const std::exception &e) {
            answer = {{"ok", false}, {"error", std::string("peer: ") + e.what()}};
        }
        // std::endl flushes, which a caller on a pipe needs because it waits for this answer
        // before it sends the next line.
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
