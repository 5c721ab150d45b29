// The one entry point of the shared library libvesk_pin_auth.
//
// The request is one JSON object in UTF-8 (1 to 16384 bytes, not NUL-terminated) with "op" one of
// "register_start", "register_finish", "client_start", "client_finish"; the answer written into
// `response` is {"ok":true,"value":{...}} or {"ok":false,"error":"..."}, every byte value as
// lower-case hex. Returns the number of bytes written, or -1 when not even an error answer fits.
// Safe to call from several threads at once: the library keeps no state between calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) intptr_t vesk_pin_call(
    const uint8_t *request, size_t request_length, uint8_t *response, size_t response_capacity);

#ifdef __cplusplus
}
#endif
