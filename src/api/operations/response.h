// The typed result of an API operation and the optional arguments every operation accepts.
#pragma once

#include "core/network/cancel_token.h"
#include "core/network/http_types.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>
#include <vector>

namespace api {

// Passed last to every operation. `headers` carry the caller's credentials ("Authorization",
// "X-Pin-Proof", ...): an operation never adds one itself.
struct CallOptions
{
    core::HttpHeaders headers;
    // Metadata that travels with the request through the client's interceptors.
    QVariantMap extra;
    std::optional<core::CancelToken> cancelToken;
};

// What came back besides the record.
struct ResponseInfo
{
    int status = 0;
    QString statusText;
    core::HttpHeaders headers;
    bool redirected = false;
    std::vector<QUrl> redirects; // always empty: the client follows no redirect
    QString requestDescription;
    QVariantMap extra; // the request's metadata, "secure" included
};

template <class T> struct Response : ResponseInfo
{
    std::optional<T> record; // absent when the answer had no body
};

} // namespace api
