#include "features/photos/presentation/photo_compose_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/domain/photo_failure.h"

#include <QBuffer>
#include <QImageReader>
#include <sodium.h>

namespace photos {

namespace {

constexpr int kPreviewWidth = 1280;
constexpr qint64 kMaxPixels = 60000000;

// The preview at a width of at most 1280; the header is read first so that a picture that
// claims a huge size is never decoded.
QImage decodePreview(const std::vector<std::uint8_t> &bytes)
{
    QByteArray data = QByteArray::fromRawData(
        reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() < 1 || size.height() < 1
        || qint64(size.width()) * size.height() > kMaxPixels)
        return {};
    if (size.width() > kPreviewWidth)
        reader.setScaledSize(size.scaled(kPreviewWidth, size.height(), Qt::KeepAspectRatio));
    return reader.read();
}

} // namespace

PhotoComposeModel::PhotoComposeModel(std::vector<std::vector<std::uint8_t>> photos, Send send,
    std::shared_ptr<PhotoRuntime> runtime, QObject *parent)
    : QObject(parent)
    , m_photos(std::move(photos))
    , m_send(std::move(send))
    , m_runtime(std::move(runtime))
{
    for (const auto &photo : m_photos) {
        m_previews.push_back(decodePreview(photo));
        m_captions.push_back(QString());
    }
    m_closed = !m_runtime || m_runtime->isClosed();
    if (m_runtime)
        connect(m_runtime.get(), &PhotoRuntime::closed, this, &PhotoComposeModel::onClosed);
}

PhotoComposeModel::~PhotoComposeModel()
{
    *m_alive = false;
    clearImages();
}

QString PhotoComposeModel::title() const
{
    return QStringLiteral("Фотографии (%1)").arg(count());
}

bool PhotoComposeModel::closed() const
{
    return m_closed || !m_runtime || m_runtime->isClosed();
}

QString PhotoComposeModel::sendLabel() const
{
    if (m_sending)
        return QStringLiteral("Подготовка %1 из %2").arg(m_sent + 1).arg(count());
    return m_sent > 0 ? QStringLiteral("Отправить оставшиеся") : QStringLiteral("Отправить");
}

QImage PhotoComposeModel::preview(int index) const
{
    if (closed() || index < 0 || index >= count())
        return {};
    return m_previews[std::size_t(index)];
}

QString PhotoComposeModel::caption(int index) const
{
    return index >= 0 && index < m_captions.size() ? m_captions[index] : QString();
}

void PhotoComposeModel::setCaption(int index, const QString &text)
{
    if (index < 0 || index >= m_captions.size() || m_sending)
        return;
    m_captions[index] = text.left(kMaxCaption);
}

bool PhotoComposeModel::mayLeave() const
{
    return !m_sending || closed();
}

void PhotoComposeModel::clearImages()
{
    for (auto &preview : m_previews)
        preview = QImage();
    for (auto &photo : m_photos) {
        if (!photo.empty())
            sodium_memzero(photo.data(), photo.size());
    }
}

void PhotoComposeModel::onClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    clearImages();
    for (auto &text : m_captions)
        text.clear();
    emit changed();
    emit dismissed();
}

void PhotoComposeModel::send()
{
    if (m_sending || closed())
        return;
    m_sending = true;
    m_error.clear();
    emit changed();
    core::detach(doSend());
}

QCoro::Task<void> PhotoComposeModel::doSend()
{
    const auto alive = m_alive;
    std::exception_ptr failure;
    bool all = false;
    try {
        while (m_sent < count()) {
            if (closed())
                break;
            auto send = m_send;
            const auto index = std::size_t(m_sent);
            // The chat's own copy; ours stays until the page goes.
            co_await send(m_photos[index], m_captions[m_sent]);
            if (!*alive)
                co_return;
            if (closed())
                break;
            ++m_sent;
            emit changed();
        }
        all = m_sent == count();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return;
    if (failure && !closed()) {
        try {
            std::rethrow_exception(failure);
        } catch (const PhotoFailure &photo) {
            m_error = QString::fromStdString(photo.message());
        } catch (...) {
            m_error = m_sent > 0 ? QStringLiteral("Отправлено %1 из %2. Повторите отправку "
                                                  "оставшихся фотографий.")
                                       .arg(m_sent)
                                       .arg(count())
                                 : QStringLiteral("Не удалось отправить фотографию. Попробуйте "
                                                  "ещё раз.");
        }
    }
    m_sending = false;
    emit changed();
    if (all && !failure)
        emit finished(m_sent);
}

} // namespace photos
