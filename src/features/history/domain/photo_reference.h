#pragma once

// The photo descriptor a message record carries, as far as the history needs it: its id, which
// the server keeps beside the record.

#include "features/history/domain/record_merge.h"

#include <string>

namespace history {

// The descriptor's id when `photo` has the descriptor's members with the right kinds ("v" and
// the three sizes integers, "id" and "key" texts); HistoryFailure "Описание фотографии
// повреждено." otherwise.
std::string photoIdOf(const JsonMap &photo);

} // namespace history
