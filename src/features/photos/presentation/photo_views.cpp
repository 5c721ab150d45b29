/*
 * Drives the photo area of a chat bubble, its full-screen viewer and the dialog that picks where a
 * photo is saved. The message content model follows the runtime provider and builds a thumbnail
 * once a runtime is open; the thumbnail loads bytes through that runtime, decodes them out of line
 * and can make a viewer sharing its descriptor, runtime and message test. Their coroutine members
 * copy the shared m_alive flag before the first co_await and test it afterwards, since the object
 * may be destroyed while they are suspended. Loaded bytes are kept only if the message still
 * exists and the runtime is still open; otherwise they are wiped.
 */
#include "features/photos/presentation/photo_views.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/photos/application/photo_exporter.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"
#include "features/photos/crypto/photo_crypto.h"

#include <QDir>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace photos {

namespace {

// Used twice: as the display size in layout units, and, multiplied by the pixel ratio, as the size
// to decode to.
constexpr qreal kThumbnailSide = 320;

// A received photo may be built to take minutes to decode: the shared reader decodes it, with
// its longer side fitted to `side`, under the photos' limit.
constexpr int kDecodeLimitMs = 5000;

// Hands the reader its own copy of the bytes and reduces the result to a picture or a null QImage,
// so a caller sees a timeout and a broken file alike.
presentation::PictureDecoding decodeLater(const std::vector<std::uint8_t> &bytes, int side,
    QObject *context, std::function<void(QImage)> done)
{
    // This constructor copies the data, so the caller may wipe its vector while the decode is
    // still pending.
    QByteArray copy(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    return presentation::decodePictureLater(std::move(copy),
        std::clamp(side, 1, int(PhotoLimits::kMaxSide)), kDecodeLimitMs, context,
        [done = std::move(done)](presentation::DecodedPicture decoded) {
            done(decoded.outcome == presentation::DecodedPicture::Outcome::decoded
                    ? std::move(decoded.pixels)
                    : QImage());
        });
}

// Overwrites before releasing: reset() alone would free the memory with the photo still in it. The
// optional ends empty, which the state() methods read as "not ready".
void wipeOptional(std::optional<std::vector<std::uint8_t>> &bytes)
{
    if (bytes)
        wipe(*bytes);
    bytes.reset();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Thumbnail

PhotoThumbnailModel::PhotoThumbnailModel(PhotoDescriptor descriptor,
    std::shared_ptr<PhotoRuntime> runtime, PhotoAvailability available, QObject *parent)
    : QObject(parent)
    , m_descriptor(std::move(descriptor))
    , m_runtime(std::move(runtime))
    , m_available(std::move(available))
{
    if (m_runtime) {
        connect(m_runtime.get(), &PhotoRuntime::closed, this, [this] { clear(); });
        // Wi-Fi coming up retries a photo that has no bytes yet, including one that failed before.
        // It passes no download request, and load() itself turns down an unavailable photo or a
        // closed runtime.
        connect(m_runtime.get(), &PhotoRuntime::wifiChanged, this, [this](bool wifi) {
            if (wifi && !m_bytes && !m_loading)
                load(false);
        });
    }
    // The clear request comes from a shared instance, so a thumbnail whose own runtime is still
    // open ignores it and keeps its picture.
    connect(&DecodedPhotoImages::instance(), &DecodedPhotoImages::clearRequested, this, [this] {
        if (m_runtime && m_runtime->isClosed())
            clear();
    });
    // The first attempt does not ask for a download. If it brings no bytes and does not throw,
    // state() settles on "download" and waits for a tap.
    load(false);
}

// Lowers the flag first, so suspended coroutines stop touching members, then wipes without a
// signal, because listeners must not read a half-destroyed object.
PhotoThumbnailModel::~PhotoThumbnailModel()
{
    *m_alive = false;
    clear(false);
}

bool PhotoThumbnailModel::runtimeClosed() const
{
    return !m_runtime || m_runtime->isClosed();
}

// The order decides: a deleted message wins over everything, and bytes count as ready only on an
// open runtime. With no bytes, a running load hides an earlier failure.
QString PhotoThumbnailModel::state() const
{
    if (m_unavailable)
        return QStringLiteral("unavailable");
    if (m_bytes && !runtimeClosed())
        return QStringLiteral("ready");
    if (m_loading)
        return QStringLiteral("loading");
    return m_failed ? QStringLiteral("failed") : QStringLiteral("download");
}

QString PhotoThumbnailModel::sizeLabel() const
{
    // Rounds up to whole units: 1 byte gives 1, 1024 gives 1 and 1025 gives 2.
    const auto kb = (m_descriptor.byteLength() + 1023) / 1024;
    return QStringLiteral("%1 КБ").arg(kb);
}

// Fits the longer side to 320 and keeps the proportions, without enlarging: 1600x1200 has the
// factor 0.2 and shows as 320x240, while 200x100 has its factor capped at 1 and keeps its size.
// displayHeight() must use the same factor or the picture is distorted.
qreal PhotoThumbnailModel::displayWidth() const
{
    const qreal longer = std::max(m_descriptor.width(), m_descriptor.height());
    return m_descriptor.width() * std::min<qreal>(1, kThumbnailSide / longer);
}

qreal PhotoThumbnailModel::displayHeight() const
{
    const qreal longer = std::max(m_descriptor.width(), m_descriptor.height());
    return m_descriptor.height() * std::min<qreal>(1, kThumbnailSide / longer);
}

void PhotoThumbnailModel::setTapOverride(bool value)
{
    if (value == m_tapOverride)
        return;
    m_tapOverride = value;
    emit changed();
}

void PhotoThumbnailModel::setPixelRatio(qreal value)
{
    // Written as !(value > 0) so that NaN is refused too, since any comparison with it is false.
    // Infinity is caught by isfinite; either would make the cast to int in decode() undefined.
    if (!(value > 0) || !std::isfinite(value) || value == m_pixelRatio)
        return;
    m_pixelRatio = value;
    // The decoded size depends on the ratio, so the held bytes are decoded again. Without bytes
    // this only clears the picture.
    decode();
    emit changed();
}

// The picture shown meanwhile stays until the new one is decoded; one that cannot be decoded in
// time shows as broken.
void PhotoThumbnailModel::decode()
{
    // An earlier decode was made for an older size or older bytes, so it is dropped before a new
    // one starts.
    m_decoding.cancel();
    if (!m_bytes) {
        m_image = QImage();
        return;
    }
    // The target is in device pixels but no larger than the photo: ratio 1.5 gives 480, so a photo
    // 1600 long is decoded to 480 and one 300 long stays at 300.
    const int t = static_cast<int>(std::ceil(m_pixelRatio * kThumbnailSide));
    const auto longer = std::max(m_descriptor.width(), m_descriptor.height());
    const int side = static_cast<int>(std::min<std::int64_t>(t, longer));
    m_decoding = decodeLater(*m_bytes, side, this, [this](QImage image) {
        m_image = std::move(image);
        emit changed();
    });
}

// Drops all that was loaded and raises the generation, which disowns a load still in flight. For
// example, the first load runs as generation 1; a clear makes it 2, so when that load returns, 1
// no longer matches and its bytes are wiped instead of shown.
void PhotoThumbnailModel::clear(bool notify)
{
    ++m_generation;
    m_decoding.cancel();
    wipeOptional(m_bytes);
    m_image = QImage();
    m_loading = false;
    if (notify)
        emit changed();
}

// m_unavailable is set before clear() emits, so listeners read "unavailable" at once. Nothing here
// resets it, so later loads are refused for good.
void PhotoThumbnailModel::remove()
{
    m_unavailable = true;
    clear();
}

// Starts at most one load at a time. The number taken here travels with the coroutine, which may
// write its result only while it is still the current one.
void PhotoThumbnailModel::load(bool download)
{
    if (m_loading || m_unavailable || runtimeClosed())
        return;
    const auto generation = ++m_generation;
    m_loading = true;
    m_failed = false;
    emit changed();
    core::detach(doLoad(download, generation));
}

// Asks whether the message still exists and makes a "no" permanent: a false answer or an exception
// marks the thumbnail unavailable and wipes it. Callers therefore need only stop when this returns
// false.
QCoro::Task<bool> PhotoThumbnailModel::available()
{
    const auto alive = m_alive;
    if (m_unavailable || runtimeClosed())
        co_return false;
    std::optional<bool> answer;
    bool threw = false;
    try {
        // The callable is copied into the coroutine frame, so it outlives the model if that is
        // destroyed during the wait.
        if (auto test = m_available) {
            auto got = co_await test();
            answer = got;
        }
    } catch (...) {
        threw = true;
    }
    // *alive must come first: the other two tests read members, which are gone if the model was
    // destroyed meanwhile.
    if (!*alive || m_unavailable || runtimeClosed())
        co_return false;
    if (threw || (answer && !*answer)) {
        m_unavailable = true;
        clear();
        co_return false;
    }
    co_return true;
}

// Checks the message, loads, then checks again before keeping anything. The runtime and descriptor
// are copied so that they outlast the model while the load is suspended.
QCoro::Task<void> PhotoThumbnailModel::doLoad(bool download, std::uint64_t generation)
{
    const auto alive = m_alive;
    const auto runtime = m_runtime;
    const auto descriptor = m_descriptor;
    bool failed = false;
    try {
        const bool first = co_await available();
        if (*alive && first) {
            auto loaded = co_await runtime->load(descriptor, download);
            bool keep = *alive && generation == m_generation && !runtimeClosed();
            if (keep) {
                // The message may have been deleted during a long download, so it is asked about
                // again. This wait can also end in a clear() or a newer load, hence the repeated
                // generation test.
                const bool still = co_await available();
                keep = *alive && still && generation == m_generation && !runtimeClosed();
            }
            if (keep) {
                m_bytes = std::move(loaded);
                decode();
            } else {
                wipeOptional(loaded);
            }
        }
    } catch (...) {
        // Only a local is set here, because the model may already be destroyed; m_failed is
        // written after the *alive test below.
        failed = true;
    }
    if (!*alive)
        co_return;
    if (failed && generation == m_generation && !runtimeClosed())
        m_failed = true;
    // An outdated load leaves m_loading alone, since the flag may now belong to a newer load.
    if (generation == m_generation) {
        m_loading = false;
        emit changed();
    }
}

// Selection mode comes first. Otherwise a ready photo asks for the viewer and any other state
// requests a download, which load() ignores while one is running or the message is gone.
void PhotoThumbnailModel::tap()
{
    if (m_tapOverride) {
        emit selectionToggled();
        return;
    }
    if (state() == QStringLiteral("ready"))
        core::detach(requestViewer());
    else
        load(true);
}

// The viewer opens only for a message that still exists, on an open runtime; a message found gone
// leaves the thumbnail unavailable.
QCoro::Task<void> PhotoThumbnailModel::requestViewer()
{
    const auto alive = m_alive;
    const bool exists = co_await available();
    if (*alive && exists)
        emit viewerRequested();
}

// The viewer has no parent and gets its own copies of the descriptor, runtime and message test, so
// it does not depend on this thumbnail staying alive. It loads the bytes itself rather than
// borrowing m_bytes.
PhotoViewerModel *PhotoThumbnailModel::makeViewer()
{
    auto *viewer = new PhotoViewerModel(m_descriptor, m_runtime, m_available);
    QQmlEngine::setObjectOwnership(viewer, QQmlEngine::JavaScriptOwnership);
    return viewer;
}

// ---------------------------------------------------------------------------------------------
// Viewer

PhotoViewerModel::PhotoViewerModel(PhotoDescriptor descriptor,
    std::shared_ptr<PhotoRuntime> runtime, PhotoAvailability available, QObject *parent)
    : QObject(parent)
    , m_descriptor(std::move(descriptor))
    , m_runtime(std::move(runtime))
    , m_available(std::move(available))
{
    if (m_runtime)
        connect(m_runtime.get(), &PhotoRuntime::closed, this, &PhotoViewerModel::remove);
    m_timer.setInterval(1000);
    // Each tick re-checks the message once a second; poll() skips a tick that arrives while the
    // previous check is still waiting.
    connect(&m_timer, &QTimer::timeout, this, [this] { core::detach(poll()); });
    m_timer.start();
    load();
}

// Wipes directly instead of calling remove(), which would emit signals from a destructor.
PhotoViewerModel::~PhotoViewerModel()
{
    *m_alive = false;
    wipeOptional(m_bytes);
}

// A closed runtime reads as "removed" even before its closed signal has reached remove().
QString PhotoViewerModel::state() const
{
    if (m_removed || !m_runtime || m_runtime->isClosed())
        return QStringLiteral("removed");
    if (m_bytes)
        return QStringLiteral("ready");
    return m_failed ? QStringLiteral("failed") : QStringLiteral("loading");
}

bool PhotoViewerModel::canSave() const
{
    return !m_saving && m_bytes && m_runtime && !m_runtime->isClosed() && !m_removed;
}

// The single, final way out, safe to call repeatedly: the flag is set before the signals, so a
// nested call returns at once and removed() is emitted once.
void PhotoViewerModel::remove()
{
    if (m_removed)
        return;
    m_removed = true;
    m_timer.stop();
    m_decoding.cancel();
    wipeOptional(m_bytes);
    m_image = QImage();
    emit changed();
    emit removed();
}

// Unlike a plain query, this closes the viewer itself when the message is gone, the test throws or
// the runtime has closed. An empty answer counts as present.
QCoro::Task<bool> PhotoViewerModel::available()
{
    const auto alive = m_alive;
    if (m_removed)
        co_return false;
    if (!m_runtime || m_runtime->isClosed()) {
        remove();
        co_return false;
    }
    std::optional<bool> answer;
    bool threw = false;
    try {
        if (auto test = m_available) {
            auto got = co_await test();
            answer = got;
        }
    } catch (...) {
        threw = true;
    }
    if (!*alive || m_removed)
        co_return false;
    if (!threw && answer.value_or(true) && !m_runtime->isClosed())
        co_return true;
    remove();
    co_return false;
}

// The result is ignored because available() has already called remove() on a "no".
QCoro::Task<void> PhotoViewerModel::poll()
{
    if (m_checking || m_removed)
        co_return;
    const auto alive = m_alive;
    m_checking = true;
    co_await available();
    if (*alive)
        m_checking = false;
}

void PhotoViewerModel::load()
{
    if (m_removed || !m_runtime || m_runtime->isClosed())
        return;
    m_failed = false;
    emit changed();
    core::detach(doLoad());
}

QCoro::Task<void> PhotoViewerModel::doLoad()
{
    const auto alive = m_alive;
    const auto runtime = m_runtime;
    const auto descriptor = m_descriptor;
    // A test that throws ends in removal inside available(), so it is not shown as a failed load.
    const bool first = co_await available();
    if (!*alive || !first)
        co_return;
    bool failed = false;
    try {
        auto loaded = co_await runtime->load(descriptor, true);
        bool keep = *alive && !m_removed && !runtime->isClosed();
        if (keep) {
            const bool still = co_await available();
            keep = *alive && still;
        }
        if (keep) {
            m_bytes = std::move(loaded);
            // A download was requested, so coming back without bytes is a failure here, whereas
            // the thumbnail would offer a download.
            m_failed = !m_bytes;
            m_image = QImage();
            m_decoding.cancel();
            if (m_bytes)
                m_decoding
                    = decodeLater(*m_bytes, int(PhotoLimits::kMaxSide), this, [this](QImage image) {
                          m_image = std::move(image);
                          emit changed();
                      });
        } else {
            wipeOptional(loaded);
        }
    } catch (...) {
        failed = true;
    }
    if (!*alive)
        co_return;
    if (failed && !m_removed && !runtime->isClosed())
        m_failed = true;
    emit changed();
}

// m_saving is raised before the coroutine starts, so a second press is ignored until doSave()
// lowers it.
void PhotoViewerModel::save()
{
    if (m_saving || m_removed || !m_runtime || m_runtime->isClosed())
        return;
    m_saving = true;
    emit changed();
    core::detach(doSave());
}

QCoro::Task<void> PhotoViewerModel::doSave()
{
    const auto alive = m_alive;
    const auto runtime = m_runtime;
    const auto descriptor = m_descriptor;
    const QPointer<PhotoViewerModel> self(this);
    bool saved = false;
    bool still = false;
    bool failed = false;
    try {
        const bool first = co_await available();
        if (*alive && first) {
            // The runtime gets a way to ask again whether the save is still wanted. It captures a
            // QPointer instead of this, because the viewer may be destroyed while the save is
            // running.
            std::function<QCoro::Task<bool>()> wanted = [self]() -> QCoro::Task<bool> {
                // This lambda is a plain function returning a task, so the "no" for a vanished
                // viewer has to come from a small coroutine invoked on the spot.
                if (!self)
                    return []() -> QCoro::Task<bool> { co_return false; }();
                return self->available();
            };
            saved = co_await runtime->save(descriptor, wanted);
            if (*alive) {
                const bool after = co_await available();
                still = after;
            }
        }
    } catch (...) {
        failed = true;
    }
    if (!*alive)
        co_return;
    const bool open = !m_removed && !runtime->isClosed();
    // A save that returns false without throwing, such as one that was not carried out, gives no
    // notice; nor does one ending after the viewer was removed.
    if (!failed && still && saved && open)
        emit notice(QStringLiteral("Фотография сохранена"));
    else if (failed && open)
        emit notice(QStringLiteral("Не удалось сохранить фотографию"));
    m_saving = false;
    emit changed();
}

// ---------------------------------------------------------------------------------------------
// Message content

PhotoMessageContentModel::PhotoMessageContentModel(core::state::Container &container,
    PhotoDescriptor descriptor, PhotoAvailability available, QObject *parent)
    : QObject(parent)
    , m_container(container)
    , m_descriptor(std::move(descriptor))
    , m_available(std::move(available))
{
    m_subscription
        = std::make_unique<core::state::Subscription>(container.listen(photoRuntimeProvider,
            std::function<void(std::shared_ptr<PhotoRuntimeHolder>)>(
                [this](std::shared_ptr<PhotoRuntimeHolder> holder) {
                    m_holder = std::move(holder);
                    follow();
                })));
    // The current holder is read directly, so state() has something to report from construction
    // on; the listener above handles later replacements.
    m_holder = container.read(photoRuntimeProvider);
    follow();
}

// Defined here because the header only forward-declares Subscription, and unique_ptr needs the
// complete type to delete it.
PhotoMessageContentModel::~PhotoMessageContentModel() = default;

QString PhotoMessageContentModel::state() const
{
    if (!m_holder || m_holder->state().isLoading())
        return QStringLiteral("loading");
    if (m_holder->state().hasError())
        return QStringLiteral("failed");
    const auto runtime = *m_holder->state().value();
    return runtime->isClosed() ? QStringLiteral("closed") : QStringLiteral("ready");
}

// Brings the thumbnail in line with the holder's present runtime. It runs on a new holder, on its
// settled signal and after a retry, so it must be harmless to repeat.
void PhotoMessageContentModel::follow()
{
    if (m_holder) {
        // Disconnecting first leaves one connection however often the same holder is followed.
        disconnect(m_holder.get(), nullptr, this, nullptr);
        connect(m_holder.get(), &PhotoRuntimeHolder::settled, this,
            &PhotoMessageContentModel::follow, Qt::UniqueConnection);
    }
    std::shared_ptr<PhotoRuntime> runtime;
    if (m_holder && m_holder->state().hasValue())
        runtime = *m_holder->state().value();
    // A thumbnail is bound to the runtime it was made with, so it is deleted, wiping its bytes,
    // when that runtime is replaced or missing. One whose runtime merely closed is kept.
    if (m_thumbnail && (!runtime || m_thumbnail->runtime() != runtime)) {
        delete m_thumbnail.data();
        m_thumbnail.clear();
    }
    if (runtime && !runtime->isClosed() && !m_thumbnail) {
        m_thumbnail = new PhotoThumbnailModel(m_descriptor, runtime, m_available, this);
        // Closing turns state() from "ready" to "closed" without the holder settling again, so the
        // signal is forwarded.
        connect(runtime.get(), &PhotoRuntime::closed, this, &PhotoMessageContentModel::changed);
    }
    emit changed();
}

// The provider is invalidated before it is read; otherwise the read could return the failed holder
// again.
void PhotoMessageContentModel::retry()
{
    m_container.invalidate(photoRuntimeProvider);
    m_holder = m_container.read(photoRuntimeProvider);
    follow();
}

// ---------------------------------------------------------------------------------------------
// Save dialog

PhotoSaveDialogModel::PhotoSaveDialogModel(QObject *parent)
    : QObject(parent)
{
    connect(&PhotoSavePanel::instance(), &PhotoSavePanel::requested, this,
        [this](const QString &suggested) {
            // Several dialogs may hear the same request, and claim() decides which one takes it.
            // m_asked is tested first, so a dialog already waiting does not claim a second
            // request.
            if (m_asked || !PhotoSavePanel::instance().claim())
                return;
            m_asked = true;
            auto folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
            if (folder.isEmpty())
                folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
            emit openRequested(QUrl::fromLocalFile(QDir(folder).filePath(suggested)).toString());
        });
}

PhotoSaveDialogModel::~PhotoSaveDialogModel()
{
    // A save left waiting would hold its decrypted copy for good.
    if (m_asked)
        PhotoSavePanel::instance().answer(QString());
}

void PhotoSaveDialogModel::chosen(const QString &location)
{
    if (!m_asked)
        return;
    // Lowered before answering, so the destructor does not answer the same request again.
    m_asked = false;
    const QUrl url(location);
    PhotoSavePanel::instance().answer(url.isLocalFile() ? url.toLocalFile() : location);
}

} // namespace photos
