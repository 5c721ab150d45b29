// Reads the RFC 9807 vector file: "[name]" opens a vector, "key: hex" lines fill it.
#pragma once

#include "hex.h"

#include <map>
#include <pinauth/bytes.h>
#include <string>

namespace pinauth::test {

using Vector = std::map<std::string, Bytes>;

// All vectors of data/rfc9807_ristretto255.txt by name ("real-1", "real-2", "fake-1").
const std::map<std::string, Vector> &rfc9807_vectors();

} // namespace pinauth::test
