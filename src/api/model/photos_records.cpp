/*
 * Enters the upload and fetch records of photo.h, with their nested photo and error types, into
 * the registry it is given.
 */
#include "api/model/photo.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

void registerPhotosRecords(SerializerRegistry &registry)
{
    registry.add<UploadPhotoRequest>();
    registry.add<UploadPhotoResponse>();
    registry.add<UploadPhotoErrors>();
    registry.add<UploadedPhoto>();
    registry.add<GetPhotoResponse>();
    registry.add<GetPhotoErrors>();
    registry.add<EncryptedPhoto>();
}

} // namespace api
