#pragma once
// Fixed sealed photos, made by make_vectors.py with independent tools.

namespace photos::test {

struct PhotoVector
{
    const char *id;
    const char *key; // Base64
    const char *nonceHex;
    const char *blobHex; // the JPEG of kJpegHex, 3x2, sealed
};

#include "photo_vectors.inc"

} // namespace photos::test
