/*
 * Runs the camera preview of a settings screen and gives way to a call. Opening, choosing a camera
 * and a starting call all meet in one generation counter: each raises it, and a coroutine that
 * wakes with an older number drops its result and returns any stream it got. Because the model may
 * be destroyed during an await, coroutines copy m_alive first and test it before touching members.
 * A choice is stored first and the preview then reopened from the stored value.
 */
#include "features/calls/screens/call_video_screen_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/screens/call_audio_screen_model.h"

namespace calls {
namespace {

// Takes both pointers by value, so the engine and stream outlive the model while the release runs.
// Failures are swallowed, which lets callers go on, and a null stream is a no-op.
QCoro::Task<void> release(
    std::shared_ptr<CallMediaEngine> engine, std::shared_ptr<CallVideoStream> stream)
{
    if (!stream)
        co_return;
    try {
        co_await engine->releaseCamera(std::move(stream));
    } catch (const std::exception &) { }
}

} // namespace

CallVideoScreenModel::CallVideoScreenModel(std::shared_ptr<CallScreenPort> port, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
    , m_engine(m_port->engine())
{
    // Records the state at the start, so a call already running is not taken for a new one at the
    // next signal.
    m_hadCall = callActive();
    connect(
        m_port.get(), &CallScreenPort::sessionChanged, this, &CallVideoScreenModel::sessionChanged);
    connect(m_port.get(), &CallScreenPort::settingsChanged, this, &CallVideoScreenModel::changed);
}

CallVideoScreenModel::~CallVideoScreenModel()
{
    *m_alive = false;
    // The release is detached and owns what it needs, so it may finish after the model is gone.
    ++m_generation;
    core::detach(release(m_engine, std::move(m_stream)));
}

QVariantList CallVideoScreenModel::cameras() const
{
    return callDeviceChoices(m_cameras, "videoinput", QStringLiteral("Камера"));
}

QString CallVideoScreenModel::cameraId() const
{
    return QString::fromStdString(m_port->chosenDevice(CallDeviceSlot::camera));
}

void CallVideoScreenModel::open()
{
    core::detach(openPreview());
}

void CallVideoScreenModel::sessionChanged()
{
    const bool call = callActive();
    // Acts only on the step from no call to a call. The generation is raised so that a pending
    // open gives up, and m_opening is cleared here because that abandoned run will no longer do
    // it.
    if (call && !m_hadCall) {
        ++m_generation;
        m_opening = false;
        core::detach(release(m_engine, std::move(m_stream)));
        m_stream.reset();
    }
    m_hadCall = call;
    emit changed();
}

QCoro::Task<void> CallVideoScreenModel::openPreview()
{
    const auto alive = m_alive;
    const auto engine = m_engine;
    const auto generation = ++m_generation;
    // The old stream is given back before a new one is captured, so this model does not hold two
    // cameras at once.
    auto old = std::move(m_stream);
    m_stream.reset();
    m_opening = true;
    m_error.clear();
    emit changed();
    co_await release(engine, std::move(old));
    // With two quick opens numbered 4 and 5, the first wakes, sees 4 != 5 and leaves m_opening
    // alone, since it now belongs to the second.
    if (!*alive || generation != m_generation)
        co_return;
    // Covers a call that was already active when the preview was asked for; sessionChanged handles
    // one that starts later.
    if (callActive()) {
        m_opening = false;
        m_error = QStringLiteral("Проверка камеры недоступна во время звонка.");
        emit changed();
        co_return;
    }
    std::shared_ptr<CallVideoStream> stream;
    bool failed = false;
    try {
        co_await listCameras(generation);
        if (*alive && generation == m_generation) {
            // 640 × 360 at 20 frames a second (at most 24) is the engine's preview shape.
            stream = co_await engine->captureCamera(m_port->chosenDevice(CallDeviceSlot::camera));
            if (*alive && generation == m_generation)
                co_await listCameras(generation);
            // The camera was obtained for a run that no longer counts, so it is handed back
            // instead of stored.
            if (!*alive || generation != m_generation)
                co_await release(engine, std::exchange(stream, nullptr));
            else
                m_stream = std::move(stream);
        }
    } catch (const std::exception &) {
        // Only a flag is set, because C++ does not allow co_await inside a catch handler; the
        // cleanup follows below.
        failed = true;
    }
    if (failed) {
        co_await release(engine, std::exchange(stream, nullptr));
        if (*alive && generation == m_generation)
            m_error
                = QStringLiteral("Не удалось открыть камеру. Проверьте разрешение и подключение.");
    }
    if (*alive && generation == m_generation) {
        m_opening = false;
        emit changed();
    }
}

QCoro::Task<void> CallVideoScreenModel::listCameras(std::uint64_t generation)
{
    const auto alive = m_alive;
    const auto engine = m_engine;
    // A failed listing keeps the previous cameras and does not stop the preview from opening.
    try {
        auto devices = co_await engine->list();
        if (*alive && generation == m_generation) {
            m_cameras = std::move(devices);
            emit changed();
        }
    } catch (const std::exception &) { }
}

void CallVideoScreenModel::chooseCamera(const QString &id)
{
    core::detach(choose(id.toStdString()));
}

QCoro::Task<void> CallVideoScreenModel::choose(std::string id)
{
    const auto alive = m_alive;
    const auto port = m_port;
    const auto text = co_await port->storeDevice(CallDeviceSlot::camera, std::move(id));
    if (!*alive)
        co_return;
    // A text from the settings is reported, yet the preview still reopens with whatever choice the
    // port now returns.
    if (text)
        emit notice(QString::fromStdString(*text));
    co_await openPreview();
}

} // namespace calls
