#include "core/network/app_headers.h"

#include <QObject>
#include <qcoro/qcorosignal.h>

namespace core {

namespace {

// The one version computation of a client: started by the first request that needs it and
// awaited by every request, including those that arrive while it runs.
class VersionCache : public QObject
{
    Q_OBJECT

public:
    bool started = false;
    bool done = false;
    std::optional<QString> value;

    void finish(std::optional<QString> result)
    {
        value = std::move(result);
        done = true;
        emit finished();
    }

signals:
    void finished();
};

QCoro::Task<void> compute(std::shared_ptr<VersionCache> cache, std::function<AppInfo()> readInfo,
    std::function<QCoro::Task<bool>()> testLab)
{
    std::optional<QString> result;
    try {
        const AppInfo info = readInfo();
        const bool lab = co_await testLab();
        result = versionText(info, lab);
    } catch (...) {
        result.reset(); // no version is better than no request
    }
    cache->finish(std::move(result));
}

} // namespace

RequestInterceptor makeAppHeaderInterceptor(
    std::function<AppInfo()> readInfo, std::function<QCoro::Task<bool>()> testLab)
{
    auto cache = std::make_shared<VersionCache>();
    return [cache, readInfo = std::move(readInfo), testLab = std::move(testLab)](
               HttpRequest request) -> QCoro::Task<HttpRequest> {
        if (!request.headers.contains("Authorization"))
            co_return request;
        if (!cache->started) {
            // The pending computation is kept before anything is awaited, so that concurrent
            // first requests share it.
            cache->started = true;
            compute(cache, readInfo, testLab);
        }
        if (!cache->done)
            co_await qCoro(cache.get(), &VersionCache::finished);
        if (cache->value)
            request.headers.set("X-App-Version", cache->value->toUtf8());
        request.headers.set("X-App-Platform", kPlatformWord);
        co_return request;
    };
}

} // namespace core

#include "app_headers.moc"
