#include "features/history/domain/photo_reference.h"

#include "features/history/domain/history_failure.h"

namespace history {

std::string photoIdOf(const JsonMap &photo)
{
    const auto integer
        = [&](const char *name) { return photo.contains(name) && photo[name].is_number_integer(); };
    const auto text
        = [&](const char *name) { return photo.contains(name) && photo[name].is_string(); };
    if (!photo.is_object() || !integer("v") || !text("id") || !text("key") || !integer("width")
        || !integer("height") || !integer("byteLength"))
        throw HistoryFailure("Описание фотографии повреждено.");
    return photo["id"].get<std::string>();
}

} // namespace history
