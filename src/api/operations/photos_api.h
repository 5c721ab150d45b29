// Sealed photos under client-chosen ids. The only operations whose callers pass a cancel token.
#pragma once

#include "api/model/photo.h"
#include "api/operations/call.h"

#include <memory>
#include <string_view>

namespace api {

class PhotosApi
{
public:
    PhotosApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // PUT /api/v1/photos/{photoId}
    QCoro::Task<Response<UploadPhotoResponse>> uploadPhoto(std::string_view photoId,
        const UploadPhotoRequest &uploadPhotoRequest, CallOptions options = {}) const;
    // GET /api/v1/photos/{photoId}
    QCoro::Task<Response<GetPhotoResponse>> getPhoto(
        std::string_view photoId, CallOptions options = {}) const;

private:
    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
