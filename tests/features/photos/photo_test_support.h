#pragma once

#include "hex.h"

namespace photos::test {

using ::test::fromHex;
using ::test::toHex;

} // namespace photos::test
