// Sealed photos stored under a client-chosen id (PUT and GET /api/v1/photos/{photoId}). The
// sealed bytes travel as standard Base64 text in `ciphertext`.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// The photo id travels in the request path and is not a member here. Both members are plain
// values, so writing puts both out even when untouched: keyGeneration then goes out as 0.
struct UploadPhotoRequest
{
    std::string ciphertext;
    std::int64_t keyGeneration = 0; // the history key generation the photo was prepared under

    bool operator==(const UploadPhotoRequest &) const = default;
    static constexpr std::string_view kName = "UploadPhotoRequest";
    // The codec reaches members only through this table, and the order of its entries is the order
    // of the written keys. An entry can name only a member already declared, so the table has to
    // stay below them.
    static constexpr auto kFields = std::tuple {
        field<&UploadPhotoRequest::ciphertext>("ciphertext", Required),
        field<&UploadPhotoRequest::keyGeneration>("keyGeneration", Required),
    };
};

// For 8 Base64 characters without padding `size` is 6, since four characters carry three bytes.
struct UploadedPhoto
{
    std::string photoId;
    std::int64_t size = 0; // bytes of the decoded ciphertext, not of its Base64 text

    bool operator==(const UploadedPhoto &) const = default;
    static constexpr std::string_view kName = "UploadedPhoto";
    static constexpr auto kFields = std::tuple {
        field<&UploadedPhoto::photoId>("photoId", Required),
        field<&UploadedPhoto::size>("size", Required),
    };
};

// The flags start as false, not empty, so a default-made record writes all five as false.
// Resetting one to an empty optional leaves its key out, and operator== then treats it as
// different from false.
struct UploadPhotoErrors
{
    std::optional<bool> invalidPhoto = false;
    std::optional<bool> photoConflict = false;
    std::optional<bool> storageFull = false;
    std::optional<bool> rateLimited = false;
    std::optional<bool> keyChanged = false;

    bool operator==(const UploadPhotoErrors &) const = default;
    static constexpr std::string_view kName = "UploadPhotoErrors";
    static constexpr auto kFields = std::tuple {
        field<&UploadPhotoErrors::invalidPhoto>("invalidPhoto", Optional),
        field<&UploadPhotoErrors::photoConflict>("photoConflict", Optional),
        field<&UploadPhotoErrors::storageFull>("storageFull", Optional),
        field<&UploadPhotoErrors::rateLimited>("rateLimited", Optional),
        field<&UploadPhotoErrors::keyChanged>("keyChanged", Optional),
    };
};

struct UploadPhotoResponse
{
    // An empty `photo` is written as null because it is Nullable, while an empty `errors` leaves
    // its key out; on reading, null and a missing key count the same for both.
    std::optional<UploadedPhoto> photo;
    std::optional<UploadPhotoErrors> errors;
    bool ok = false;

    bool operator==(const UploadPhotoResponse &) const = default;
    static constexpr std::string_view kName = "UploadPhotoResponse";
    static constexpr auto kFields = std::tuple {
        field<&UploadPhotoResponse::photo>("photo", Nullable),
        field<&UploadPhotoResponse::errors>("errors", Optional),
        field<&UploadPhotoResponse::ok>("ok", Required),
    };
};

// The ciphertext is kept as text and not decoded here: the reader checks that it is a JSON string,
// not that it is valid Base64.
struct EncryptedPhoto
{
    std::string photoId;
    std::string ciphertext;

    bool operator==(const EncryptedPhoto &) const = default;
    static constexpr std::string_view kName = "EncryptedPhoto";
    static constexpr auto kFields = std::tuple {
        field<&EncryptedPhoto::photoId>("photoId", Required),
        field<&EncryptedPhoto::ciphertext>("ciphertext", Required),
    };
};

// The same shape as GetAvatarErrors, kept apart.
struct GetPhotoErrors
{
    // Starts as false, so a fresh record writes {"notFound":false} and not an empty object.
    std::optional<bool> notFound = false;

    bool operator==(const GetPhotoErrors &) const = default;
    static constexpr std::string_view kName = "GetPhotoErrors";
    static constexpr auto kFields = std::tuple {
        field<&GetPhotoErrors::notFound>("notFound", Optional),
    };
};

// A `photo` that is set is written as a nested object by the same record codec; a read failure
// inside it is reported with EncryptedPhoto, then the key "photo", then GetPhotoResponse.
struct GetPhotoResponse
{
    std::optional<EncryptedPhoto> photo;
    std::optional<GetPhotoErrors> errors;
    bool ok = false;

    bool operator==(const GetPhotoResponse &) const = default;
    static constexpr std::string_view kName = "GetPhotoResponse";
    static constexpr auto kFields = std::tuple {
        field<&GetPhotoResponse::photo>("photo", Nullable),
        field<&GetPhotoResponse::errors>("errors", Optional),
        field<&GetPhotoResponse::ok>("ok", Required),
    };
};

using UploadPhotoRequestBuilder = Builder<UploadPhotoRequest>;
using UploadedPhotoBuilder = Builder<UploadedPhoto>;
using UploadPhotoErrorsBuilder = Builder<UploadPhotoErrors>;
using UploadPhotoResponseBuilder = Builder<UploadPhotoResponse>;
using EncryptedPhotoBuilder = Builder<EncryptedPhoto>;
using GetPhotoErrorsBuilder = Builder<GetPhotoErrors>;
using GetPhotoResponseBuilder = Builder<GetPhotoResponse>;

} // namespace api
