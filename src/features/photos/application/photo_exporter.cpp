/*
 * Asks where to store a photo and writes it there. PhotoExporter::save awaits the location, then
 * the permission and the active check, and writes only after these. PhotoSavePanel links that wait
 * to a dialog: choose() emits requested, a dialog must call claim() during that signal, and
 * answer() later ends the wait.
 */
#include "features/photos/application/photo_exporter.h"

#include "features/photos/domain/photo_failure.h"

#include <QSaveFile>
#include <qcoro/qcorosignal.h>

namespace photos {

// Month and day are padded to two digits: 7 March 2030, 09:05:02 gives "Vesk-20300307-090502.jpg".
QString exportFileName(const QDateTime &time)
{
    const auto date = time.date();
    return QStringLiteral("Vesk-%1%2%3-%4.jpg")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(time.time().toString(QStringLiteral("HHmmss")));
}

PhotoSavePanel &PhotoSavePanel::instance()
{
    static PhotoSavePanel panel;
    return panel;
}

QCoro::Task<std::optional<QString>> PhotoSavePanel::choose(QString suggested)
{
    if (m_request)
        co_return std::nullopt;
    // Held here as well, because answer() takes the request out of m_request before this coroutine
    // reads the path.
    const auto request = std::make_shared<Request>();
    m_request = request;
    emit requested(suggested);
    // Unclaimed means no dialog will answer, so the request is dropped; otherwise it would block
    // later choices.
    if (!request->claimed) {
        if (m_request == request)
            m_request.reset();
        co_return std::nullopt;
    }
    // The flag is tested first because the answer may have come during requested, when waiting for
    // the signal would miss it.
    while (!request->done)
        co_await qCoro(this, &PhotoSavePanel::answered);
    co_return request->path;
}

bool PhotoSavePanel::claim()
{
    if (!m_request || m_request->claimed)
        return false;
    m_request->claimed = true;
    return true;
}

void PhotoSavePanel::answer(const QString &path)
{
    if (!m_request)
        return;
    // Emptied before the signal, so a handler of answered can already open a new choice.
    const auto request = std::move(m_request);
    request->done = true;
    if (!path.isEmpty())
        request->path = path;
    emit answered();
}

std::shared_ptr<PhotoExporter> panelExporter()
{
    return std::make_shared<PhotoExporter>(
        [](QString suggested) { return PhotoSavePanel::instance().choose(std::move(suggested)); });
}

PhotoExporter::PhotoExporter(ChooseLocation choose)
    : m_choose(std::move(choose))
{ }

// The span does not own the bytes: the caller must keep them alive until the task ends.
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
    // Asked after the dialog, which may have stayed open for long. Nothing suspends between the
    // active check and the write.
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
