/*
 * Drives the page on which picked photos are previewed, captioned and sent. The constructor starts
 * a chain that decodes one preview at a time, and send() starts a coroutine that hands the photos
 * to the given callback in order. Each keeps its place in a counter, m_previewsReady or m_sent,
 * which moves forward one photo at a time; after a failure, sending resumes at the first photo not
 * yet sent. When the runtime closes, previews and photo bytes are cleared, and both chains stop at
 * their next closed() check.
 */
#include "features/photos/presentation/photo_compose_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/presentation/qr_reader.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/domain/photo_failure.h"
#include "features/photos/encoder/photo_encoder.h"

#include <sodium.h>

namespace photos {

namespace {

const char kCannotOpen[] = "Не удалось открыть изображение";

} // namespace

PhotoComposeModel::PhotoComposeModel(std::vector<std::vector<std::uint8_t>> photos, Send send,
    std::shared_ptr<PhotoRuntime> runtime, QObject *parent)
    : QObject(parent)
    , m_photos(std::move(photos))
    , m_send(std::move(send))
    , m_runtime(std::move(runtime))
{
    m_previews.resize(m_photos.size());
    for (std::size_t i = 0; i < m_photos.size(); ++i) {
        m_captions.push_back(QString());
        m_previewProblems.push_back(QString());
    }
    // A missing or already closed runtime makes the page closed from the start, so no preview is
    // decoded.
    m_closed = !m_runtime || m_runtime->isClosed();
    if (m_runtime)
        connect(m_runtime.get(), &PhotoRuntime::closed, this, &PhotoComposeModel::onClosed);
    decodeNextPreview();
}

void PhotoComposeModel::decodeNextPreview()
{
    if (closed() || m_previewsReady >= count())
        return;
    // The decoder's own copy, wiped once the reader has it: the page may wipe its photos
    // meanwhile.
    const auto &photo = m_photos[std::size_t(m_previewsReady)];
    QByteArray bytes(reinterpret_cast<const char *>(photo.data()), qsizetype(photo.size()));
    m_decoding = presentation::decodePictureLater(std::move(bytes), PhotoEncoder::kFitSide,
        PhotoEncoder::kDecodeLimitMs, this, [this](presentation::DecodedPicture decoded) {
            if (closed())
                return;
            // One decode runs at a time and the counter moves below, so it still names the photo
            // being decoded.
            const auto index = std::size_t(m_previewsReady);
            if (decoded.outcome == presentation::DecodedPicture::Outcome::decoded)
                m_previews[index] = std::move(decoded.pixels);
            else if (decoded.outcome == presentation::DecodedPicture::Outcome::tooSlow)
                m_previewProblems[m_previewsReady] = QString::fromUtf8(PhotoEncoder::kTooComplex);
            else
                m_previewProblems[m_previewsReady] = QString::fromUtf8(kCannotOpen);
            ++m_previewsReady;
            emit changed();
            decodeNextPreview();
        });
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
    // With one photo of three sent, this shows 2 из 3.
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

QString PhotoComposeModel::previewProblem(int index) const
{
    // Compared with m_previewsReady, not count(): a photo still waiting for its turn has no
    // problem to report.
    if (closed() || index < 0 || index >= m_previewsReady)
        return {};
    return m_previewProblems[index];
}

QString PhotoComposeModel::caption(int index) const
{
    return index >= 0 && index < m_captions.size() ? m_captions[index] : QString();
}

void PhotoComposeModel::setCaption(int index, const QString &text)
{
    // Captions are frozen while sending, since doSend reads each one when its photo's turn comes.
    if (index < 0 || index >= m_captions.size() || m_sending)
        return;
    m_captions[index] = text.left(kMaxCaption);
}

bool PhotoComposeModel::mayLeave() const
{
    return !m_sending || closed();
}

// Previews are released, and the photo bytes are zeroed in place; the vectors keep their length,
// so indexes stay valid.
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
    // Set before the coroutine starts, so a second press returns above.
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
            // A local copy keeps the callback alive should the page be destroyed during the wait.
            auto send = m_send;
            const auto index = std::size_t(m_sent);
            // The chat's own copy; ours stays until the page goes.
            co_await send(m_photos[index], m_captions[m_sent]);
            if (!*alive)
                co_return;
            if (closed())
                break;
            // Counted after success, so a photo whose send throws is tried again by the next
            // send().
            ++m_sent;
            emit changed();
        }
        all = m_sent == count();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return;
    // Sorted by type here, after the alive check, so that no error text is written to a destroyed
    // page; a closed page shows no error.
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
    // A stop because the page closed leaves all false, so finished is not emitted.
    if (all && !failure)
        emit finished(m_sent);
}

} // namespace photos
