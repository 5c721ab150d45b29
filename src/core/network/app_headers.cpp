#include "core/network/app_headers.h"

namespace core {

namespace {

struct VersionCache
{
    bool computed = false;
    std::optional<QString> value;
};

} // namespace

RequestInterceptor makeAppHeaderInterceptor(std::function<AppInfo()> readInfo)
{
    auto cache = std::make_shared<VersionCache>();
    return
        [cache, readInfo = std::move(readInfo)](HttpRequest request) -> QCoro::Task<HttpRequest> {
            if (!request.headers.contains("Authorization"))
                co_return request;
            if (!cache->computed) {
                // Marked before the await so that concurrent first requests share one result.
                cache->computed = true;
                try {
                    const AppInfo info = readInfo();
                    cache->value = versionText(info, co_await isTestLab());
                } catch (...) {
                    cache->value.reset(); // no version is better than no request
                }
            }
            if (cache->value)
                request.headers.set("X-App-Version", cache->value->toUtf8());
            request.headers.set("X-App-Platform", kPlatformWord);
            co_return request;
        };
}

} // namespace core
