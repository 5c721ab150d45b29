/*
 * Drives a local sound test through coroutines that may outlive the screen. open(), restart() and
 * a device choice all lead to start(), which stops the old pair of media, opens and joins a new
 * one, and then lets the timer run sample(). Each start() takes a new m_generation, and a
 * beginning call raises it too, so an attempt that was overtaken closes its own media instead of
 * publishing it. Coroutines that use the model after an await hold a copy of m_alive and test it
 * before touching a member.
 */
#include "features/calls/screens/call_audio_screen_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/domain/call_failure.h"

#include <QVariantMap>
#include <cmath>

namespace calls {
namespace {

QCoro::Task<void> closeQuietly(std::shared_ptr<CallTestMedia> media)
{
    if (!media)
        co_return;
    try {
        co_await media->close();
    } catch (const std::exception &) { }
}

} // namespace

double callLoudness(double level)
{
    // Written as a negation so that NaN also gives 0, and so that the logarithm gets no zero or
    // negative value.
    if (!(level > 0.001))
        return 0;
    // Maps -60..0 dB linearly to 0..1: a level of 0.1 is -20 dB, so (-20 + 60) / 60 gives about
    // 0.67. Levels above 1 are clamped to 1.
    return std::clamp((20 * std::log10(level) + 60) / 60, 0.0, 1.0);
}

QVariantList callDeviceChoices(
    const std::vector<CallDeviceInfo> &devices, const std::string &kind, const QString &unnamed)
{
    QVariantList rows {QVariantMap {{"id", QString()}, {"label", QStringLiteral("Как в системе")}}};
    for (const auto &device : devices) {
        if (device.kind != kind || device.deviceId.empty() || device.deviceId == "default")
            continue;
        rows.append(QVariantMap {{"id", QString::fromStdString(device.deviceId)},
            {"label", device.label.empty() ? unnamed : QString::fromStdString(device.label)}});
    }
    return rows;
}

CallAudioScreenModel::CallAudioScreenModel(std::shared_ptr<CallScreenPort> port, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
    , m_engine(m_port->engine())
{
    // Taken at the start so that a call already running is not mistaken by sessionChanged() for
    // one that begins.
    m_hadCall = callActive();
    m_sampler.setInterval(150);
    connect(&m_sampler, &QTimer::timeout, this, [this] {
        // A reading may take longer than the 150 ms interval; ticks are skipped until it ends, so
        // readings do not overlap.
        if (!m_sampling)
            core::detach(sample());
    });
    connect(
        m_port.get(), &CallScreenPort::sessionChanged, this, &CallAudioScreenModel::sessionChanged);
    connect(m_port.get(), &CallScreenPort::settingsChanged, this, &CallAudioScreenModel::changed);
    connect(
        m_engine.get(), &CallMediaEngine::changed, this, [this] { core::detach(listDevices()); });
}

CallAudioScreenModel::~CallAudioScreenModel()
{
    *m_alive = false;
    ++m_generation;
    m_sampler.stop();
    // The destructor cannot wait, so each medium is moved into a detached coroutine that owns it
    // until it is closed.
    core::detach(closeQuietly(std::move(m_sender)));
    core::detach(closeQuietly(std::move(m_receiver)));
}

QVariantList CallAudioScreenModel::inputs() const
{
    return callDeviceChoices(m_devices, "audioinput", QStringLiteral("Устройство"));
}

QVariantList CallAudioScreenModel::outputs() const
{
    return callDeviceChoices(m_devices, "audiooutput", QStringLiteral("Устройство"));
}

QString CallAudioScreenModel::inputId() const
{
    return QString::fromStdString(m_port->chosenDevice(CallDeviceSlot::input));
}

QString CallAudioScreenModel::outputId() const
{
    return QString::fromStdString(m_port->chosenDevice(CallDeviceSlot::output));
}

void CallAudioScreenModel::open()
{
    // The lambda captures nothing and takes its data as parameters: parameters are copied into the
    // coroutine, while captures would die with the temporary lambda at the first suspension.
    core::detach([](CallAudioScreenModel *self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
        co_await CallDeviceSession::requestBluetoothPermission();
        if (*alive)
            co_await self->start();
    }(this, m_alive));
}

void CallAudioScreenModel::restart()
{
    core::detach(start());
}

void CallAudioScreenModel::sessionChanged()
{
    const bool call = callActive();
    // A call that begins takes the microphone: the running test stops.
    if (call && !m_hadCall) {
        // stop() closes only published media. Raising the generation makes a start() still in
        // progress close its own, and since that start() then leaves m_starting alone, the flag is
        // cleared here.
        ++m_generation;
        m_starting = false;
        core::detach(stop());
    }
    m_hadCall = call;
    emit changed();
}

QCoro::Task<void> CallAudioScreenModel::stop()
{
    m_sampler.stop();
    // The members are emptied before the first await, so running() is false at once and a second
    // stop() finds nothing to close. No member is touched after that await, so the screen may go
    // meanwhile.
    auto sender = std::move(m_sender);
    auto receiver = std::move(m_receiver);
    m_sender.reset();
    m_receiver.reset();
    emit changed();
    co_await closeQuietly(std::move(sender));
    co_await closeQuietly(std::move(receiver));
}

QCoro::Task<void> CallAudioScreenModel::start()
{
    const auto alive = m_alive;
    const auto generation = ++m_generation;
    co_await stop();
    // Stopping may have taken a while: the screen can be gone, a call can have begun, or a newer
    // start() can have taken over.
    if (!*alive || callActive() || generation != m_generation)
        co_return;
    m_starting = true;
    m_error.clear();
    m_level = m_peak = 0;
    m_packets = 0;
    m_receiving = false;
    emit changed();
    emit levelChanged();

    const auto engine = m_engine;
    std::shared_ptr<CallTestMedia> sender, receiver;
    std::optional<QString> failure;
    try {
        const std::string mic = m_port->chosenDevice(CallDeviceSlot::input);
        const std::string speaker = m_port->chosenDevice(CallDeviceSlot::output);
        // Both media stay in local variables until the exchange is complete, so m_sender is set
        // only for a working pair and every failure can be cleaned up in one place.
        sender = co_await engine->openTestMedia(mic, speaker, true);
        receiver = co_await engine->openTestMedia({}, speaker, false);
        // Throwing leads a closed screen to the common cleanup below; the text set by the catch is
        // not used, because *alive is false there.
        if (!*alive)
            throw std::runtime_error("screen closed");
        sender->setPlayback(false);
        receiver->setPlayback(m_hearSelf);
        const std::string offer = co_await sender->createOffer();
        const std::string answer = co_await receiver->answer(offer);
        co_await sender->applyAnswer(answer);
        if (!*alive)
            throw std::runtime_error("screen closed");
        // The received tracks exist only now.
        sender->setPlayback(false);
        receiver->setPlayback(m_hearSelf);
    } catch (const CallFailure &e) {
        failure = QString::fromStdString(e.message());
    } catch (const std::exception &) {
        failure = QStringLiteral("Не удалось открыть микрофон.");
    }
    // Either pointer may still be null here, which closeQuietly() accepts.
    if (failure || !*alive || generation != m_generation || callActive()) {
        co_await closeQuietly(sender);
        co_await closeQuietly(receiver);
        // Checked again after the closing awaits: an overtaken attempt must not overwrite the
        // error or the starting flag of the newer one.
        if (*alive && generation == m_generation) {
            if (failure)
                m_error = *failure;
            m_starting = false;
            emit changed();
        }
        co_return;
    }
    m_sender = std::move(sender);
    m_receiver = std::move(receiver);
    m_starting = false;
    m_sampler.start();
    emit changed();
    co_await listDevices();
}

QCoro::Task<void> CallAudioScreenModel::listDevices()
{
    const auto alive = m_alive;
    const auto engine = m_engine;
    try {
        auto devices = co_await engine->list();
        if (!*alive)
            co_return;
        m_devices = std::move(devices);
        emit changed();
    } catch (const std::exception &) {
        // The old lists stay.
    }
}

QCoro::Task<void> CallAudioScreenModel::sample()
{
    const auto sender = m_sender;
    const auto receiver = m_receiver;
    if (!sender || !receiver)
        co_return;
    const auto alive = m_alive;
    // Set only after the early return above, which would otherwise leave it true and block all
    // later ticks.
    m_sampling = true;
    std::optional<CallAudioLevels> sent, received;
    try {
        sent = co_await sender->audioStats();
        received = co_await receiver->audioStats();
    } catch (const std::exception &) { }
    if (!*alive)
        co_return;
    // Cleared before the next test so that a failed or outdated reading does not stop the
    // sampling. Comparing m_sender then drops figures of a pair that was replaced during the
    // awaits.
    m_sampling = false;
    if (!sent || !received || m_sender != sender)
        co_return;
    m_level = callLoudness(received->outputLevel > 0 ? received->outputLevel : sent->inputLevel);
    // The peak jumps up with the level and otherwise loses 5% per reading: 0.8 with a level of 0.2
    // becomes 0.76.
    m_peak = m_level > m_peak ? m_level : 0.95 * m_peak;
    // True only if the count grew since the last reading: 100 then 108 gives true, 108 again gives
    // false.
    m_receiving = received->packets > m_packets;
    m_packets = received->packets;
    emit levelChanged();
}

void CallAudioScreenModel::setHearSelf(bool on)
{
    if (on == m_hearSelf)
        return;
    m_hearSelf = on;
    // While start() is still joining the pair, m_receiver is empty; the new value is then picked
    // up by the last setPlayback() there.
    if (m_receiver)
        m_receiver->setPlayback(on);
    emit changed();
}

void CallAudioScreenModel::chooseInput(const QString &id)
{
    core::detach(choose(CallDeviceSlot::input, id.toStdString()));
}

void CallAudioScreenModel::chooseOutput(const QString &id)
{
    core::detach(choose(CallDeviceSlot::output, id.toStdString()));
}

QCoro::Task<void> CallAudioScreenModel::choose(CallDeviceSlot slot, std::string id)
{
    const auto alive = m_alive;
    const auto port = m_port;
    // The settings' own text is not shown here; the test starts again with the new device.
    (void)co_await port->storeDevice(slot, std::move(id));
    if (*alive)
        co_await start();
}

} // namespace calls
