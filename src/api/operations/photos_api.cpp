/*
 * Uploads and fetches one photo by id. Both methods use the same path under the device secret and
 * differ in the verb, the body and the answer type. Each builds its own Call, so a change to the
 * route or security setting has to be made in both.
 */
#include "api/operations/photos_api.h"

namespace api {

PhotosApi::PhotosApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

QCoro::Task<Response<UploadPhotoResponse>> PhotosApi::uploadPhoto(std::string_view photoId,
    const UploadPhotoRequest &uploadPhotoRequest, CallOptions options) const
{
    return Call(m_client, m_serializers, "PUT", "/api/v1/photos/{photoId}", Security::DeviceSecret)
        .path("photoId", photoId)
        .body(uploadPhotoRequest)
        .send<UploadPhotoResponse>(std::move(options));
}

QCoro::Task<Response<GetPhotoResponse>> PhotosApi::getPhoto(
    std::string_view photoId, CallOptions options) const
{
    return Call(m_client, m_serializers, "GET", "/api/v1/photos/{photoId}", Security::DeviceSecret)
        .path("photoId", photoId)
        .send<GetPhotoResponse>(std::move(options));
}

} // namespace api
