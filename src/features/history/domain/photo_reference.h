#pragma once

// The photo descriptor a message record carries, as far as the history needs it: its id, which
// the server keeps beside the record.

#include "features/history/domain/record_merge.h"

#include <string>

namespace history {

// The descriptor's id when `photo` is a whole descriptor as the photo area reads one: "v" 1,
// a lower-case non-zero id, width and height 1 to 1280, a byte length of 4 to 512000 and a key
// of canonical Base64 for 32 bytes. Otherwise HistoryFailure with the photo area's own text:
// "Ключ фотографии повреждён." for the key, "Описание фотографии повреждено." for the rest.
std::string photoIdOf(const JsonMap &photo);

} // namespace history
