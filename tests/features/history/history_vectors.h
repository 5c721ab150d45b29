#pragma once
// Fixed values of the history crypto, made by make_vectors.py with independent tools.

#include <cstdint>

namespace history::test {

struct DeriveVector
{
    const char *keyHex;
    const char *pinHex; // empty: derive, otherwise deriveWithPin
    const char *label;
    const char *expectedHex;
};

struct SealVector
{
    const char *keyHex;
    const char *label;
    const char *sealedHex;
    const char *plainHex;
};

#include "history_vectors.inc"

} // namespace history::test
