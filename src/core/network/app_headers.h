#pragma once

#include "core/config/app_info.h"
#include "core/network/http_client.h"

#include <functional>

namespace core {

// Adds "X-App-Version" and "X-App-Platform" to requests that carry "Authorization", and to no
// other: registration and link requests without a bearer say nothing about the installation.
// The version is computed once per interceptor (so once per client), at the first request that
// needs it, and kept even when it came out empty; requests that arrive while it is being
// computed wait for that same computation.
RequestInterceptor makeAppHeaderInterceptor(std::function<AppInfo()> readInfo = currentAppInfo,
    std::function<QCoro::Task<bool>()> testLab = isTestLab);

} // namespace core
