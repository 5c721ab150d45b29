/*
 * Backs the photo cache entry of the settings page: choose() starts a size change and clear()
 * starts emptying the cache, both as detached coroutines. Either may still be waiting when the
 * model is destroyed, so each holds a copy of m_alive and checks it before touching the model
 * after a wait. Outcomes reach the page as texts through notice().
 */
#include "features/photos/presentation/photo_cache_tile_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"

namespace photos {

PhotoCacheTileModel::PhotoCacheTileModel(core::state::Container &container, QObject *parent)
    : QObject(parent)
    , m_container(container)
    , m_setting(container.read(photoCacheSettingProvider))
{
    // currentIndex follows the setting, so the setting's signal is passed on as the model's own.
    connect(m_setting.get(), &PhotoCacheSetting::changed, this, &PhotoCacheTileModel::changed);
}

PhotoCacheTileModel::~PhotoCacheTileModel()
{
    *m_alive = false;
}

const QList<int> &PhotoCacheTileModel::sizes()
{
    // Must match labels() in order and count, since an index chosen there is looked up here.
    static const QList<int> values {100, 250, 500, 1024, 2048};
    return values;
}

QStringList PhotoCacheTileModel::labels() const
{
    return {QStringLiteral("100 МБ · ~300 фото"), QStringLiteral("250 МБ · ~800 фото"),
        QStringLiteral("500 МБ · ~1 600 фото"), QStringLiteral("1 ГБ · ~3 400 фото"),
        QStringLiteral("2 ГБ · ~6 800 фото")};
}

int PhotoCacheTileModel::currentIndex() const
{
    // Gives -1 when the current size is not one of the five.
    return static_cast<int>(sizes().indexOf(m_setting->megabytes()));
}

void PhotoCacheTileModel::choose(int index)
{
    if (index < 0 || index >= sizes().size() || index == currentIndex())
        return;
    core::detach(doResize(sizes()[index]));
}

QCoro::Task<void> PhotoCacheTileModel::doResize(int megabytes)
{
    const auto alive = m_alive;
    const auto setting = m_setting;
    const auto answer = co_await setting->update(megabytes);
    if (*alive && answer)
        emit notice(*answer);
}

void PhotoCacheTileModel::clear()
{
    if (m_clearing)
        return;
    m_clearing = true;
    emit changed();
    core::detach(doClear());
}

QCoro::Task<void> PhotoCacheTileModel::doClear()
{
    const auto alive = m_alive;
    bool done = false;
    bool failed = false;
    try {
        const auto holder = m_container.read(photoRuntimeProvider);
        auto runtime = co_await holder->value();
        // A runtime that is closed already, or closes during the clearing without an error, leaves
        // both flags false, so no notice is shown.
        if (*alive && !runtime->isClosed()) {
            co_await runtime->clearCache();
            done = *alive && !runtime->isClosed();
        }
    } catch (...) {
        failed = true;
    }
    if (!*alive)
        co_return;
    m_clearing = false;
    emit changed();
    if (done)
        emit notice(QStringLiteral("Кеш фотографий очищен. Файлы в очереди отправки сохранены."));
    else if (failed)
        emit notice(QStringLiteral("Не удалось очистить кеш фотографий"));
}

} // namespace photos
