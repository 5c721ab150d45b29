#include "features/photos/application/photo_exporter.h"

#include "features/photos/domain/photo_failure.h"

#include <QSaveFile>

namespace photos {

QString exportFileName(const QDateTime &time)
{
    const auto date = time.date();
    return QStringLiteral("Vesk-%1%2%3-%4.jpg")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(time.time().toString(QStringLiteral("HHmmss")));
}

PhotoExporter::PhotoExporter(ChooseLocation choose)
    : m_choose(std::move(choose))
{ }

QCoro::Task<bool> PhotoExporter::save(std::span<const std::uint8_t> bytes, QString suggested,
    Permission permission, Active active) const
{
    if (!m_choose)
        co_return false;
    auto choose = m_choose;
    std::optional<QString> path;
    try {
        path = co_await choose(std::move(suggested));
    } catch (const PhotoFailure &) {
        throw;
    } catch (...) {
        throw PhotoFailure("Не удалось открыть диалог сохранения фотографии.");
    }
    if (!path || path->isEmpty())
        co_return false;
    const bool allowed = co_await permission();
    if (!allowed || !active())
        co_return false;
    // Written beside the target and renamed over it, so a failed write leaves no half file.
    QSaveFile file(*path);
    const bool written = file.open(QIODevice::WriteOnly)
        && file.write(
               reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()))
            == static_cast<qint64>(bytes.size())
        && file.commit();
    if (!written)
        throw PhotoFailure("Не удалось записать фотографию. Проверьте свободное место.");
    co_return true;
}

} // namespace photos
