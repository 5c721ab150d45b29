/*
 * Turns the port's call session into what the call screen displays. refresh() runs at construction
 * and on each session change: it copies the session, resets the screen's own flags when the screen
 * appears or goes, keeps the one-second ticker to active calls and lets followMedia() pick the
 * video streams. Device listing and choosing run as detached coroutines, each given the value of
 * m_panel at its start; opening, closing or resetting the panel raises that number, so late
 * results for an earlier opening are dropped, as they are once m_alive is false.
 */
#include "features/calls/screens/call_screen_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/screens/call_screen_texts.h"

#include <QAccessible>
#include <QVariantMap>

namespace calls {
namespace {

const char *kindOf(CallDeviceSlot slot)
{
    switch (slot) {
    case CallDeviceSlot::input:
        return "audioinput";
    case CallDeviceSlot::output:
        return "audiooutput";
    case CallDeviceSlot::camera:
        // The camera leaves the switch and gets the final return, which also gives the function a
        // result after the last case.
        break;
    }
    return "videoinput";
}

} // namespace

// The platform's accessibility switch, heard for as long as the screen lives.
class CallScreenModel::AccessibilityWatch final : public QAccessible::ActivationObserver
{
public:
    explicit AccessibilityWatch(CallScreenModel *model)
        : m_model(model)
    {
        QAccessible::installActivationObserver(this);
    }
    ~AccessibilityWatch() override { QAccessible::removeActivationObserver(this); }
    void accessibilityActiveChanged(bool active) override { m_model->setAccessible(active); }

private:
    // Not owned: the model holds this watch, and the destructor above unregisters it from Qt.
    CallScreenModel *m_model;
};

CallScreenModel::CallScreenModel(std::shared_ptr<CallScreenPort> port, Now now, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
    , m_now(now ? std::move(now) : Now([] { return QDateTime::currentDateTimeUtc(); }))
    , m_accessible(QAccessible::isActive())
    , m_accessibilityWatch(std::make_unique<AccessibilityWatch>(this))
{
    m_ticker.setInterval(1000);
    connect(&m_ticker, &QTimer::timeout, this, &CallScreenModel::tick);
    connect(m_port.get(), &CallScreenPort::sessionChanged, this, &CallScreenModel::refresh);
    connect(m_port.get(), &CallScreenPort::settingsChanged, this, &CallScreenModel::panelChanged);
    refresh();
}

CallScreenModel::~CallScreenModel()
{
    *m_alive = false;
}

void CallScreenModel::setAccessible(bool on)
{
    if (on == m_accessible)
        return;
    m_accessible = on;
    emit accessibleChanged();
}

void CallScreenModel::refresh()
{
    // Must be read before the session and group flag are replaced, since the comparison below
    // looks for a change between the two.
    const bool wasShown = shown();
    m_session = m_port->session();
    m_groupCallShown = m_port->groupCallShown();
    if (shown() != wasShown) {
        // The screen's own flags start anew with every showing.
        m_settingsOpen = false;
        m_adding = false;
        m_ownPreviewVisible = true;
        // Makes a listing or device choice still in progress fail its panel check when it ends.
        ++m_panel;
        QObject::disconnect(m_deviceWatch);
        emit flagsChanged();
    } else if (m_session && m_session->phase == CallPhase::ended && m_settingsOpen) {
        // A call that ended can stay on screen, but its device panel closes, matching
        // setSettingsOpen(), which refuses to open one in that phase.
        m_settingsOpen = false;
        ++m_panel;
        QObject::disconnect(m_deviceWatch);
        emit flagsChanged();
    }
    // The session change may have taken away the right to invite, so an open adding view is closed
    // with it.
    if (m_adding && !canInvite()) {
        m_adding = false;
        emit flagsChanged();
    }
    // Only an active call needs the repeated statusChanged; the isActive() test keeps a session
    // update from restarting the running second.
    const bool ticking = m_session && m_session->phase == CallPhase::active;
    if (ticking && !m_ticker.isActive())
        m_ticker.start();
    else if (!ticking)
        m_ticker.stop();
    followMedia();
    emit changed();
    emit statusChanged();
    emit flagsChanged();
}

void CallScreenModel::followMedia()
{
    auto media = m_session ? m_port->media() : nullptr;
    if (media != m_media) {
        // The old link is cut before the swap, or replaced media that others still hold could keep
        // calling setRemote().
        QObject::disconnect(m_remoteWatch);
        m_media = std::move(media);
        m_remote.reset();
        if (m_media) {
            m_remoteWatch = connect(m_media.get(), &CallMedia::remoteVideoChanged, this,
                [this](std::shared_ptr<CallVideoStream> stream) { setRemote(std::move(stream)); });
            // The signal reports only later changes, so a stream that already exists is read here.
            m_remote = m_media->currentRemoteVideo();
        }
    }
    // Read on every refresh, as nothing here listens for changes of the local stream.
    m_local = m_media ? m_media->localVideo() : nullptr;
    emit videoChanged();
}

void CallScreenModel::setRemote(std::shared_ptr<CallVideoStream> stream)
{
    if (stream == m_remote)
        return;
    m_remote = std::move(stream);
    emit videoChanged();
}

void CallScreenModel::tick()
{
    if (m_session && m_session->phase == CallPhase::active)
        emit statusChanged();
}

QString CallScreenModel::phase() const
{
    if (!m_session)
        return {};
    return callPhaseName(m_session->phase);
}

QString CallScreenModel::peerName() const
{
    return m_session ? QString::fromStdString(m_session->peerName) : QString();
}

QString CallScreenModel::initial() const
{
    return callInitial(peerName());
}

QString CallScreenModel::statusText() const
{
    return m_session ? callStatusText(*m_session, m_now()) : QString();
}

QStringList CallScreenModel::statusDetails() const
{
    return m_session ? callStatusDetails(*m_session) : QStringList();
}

bool CallScreenModel::videoLayout() const
{
    return m_session && (m_session->videoRequested || m_session->ownVideo || m_session->peerVideo);
}

QObject *CallScreenModel::remoteStream() const
{
    // A stream that is still held is hidden while the peer's video is off; videoText() then gives
    // the reason.
    return peerVideo() ? m_remote.get() : nullptr;
}

QObject *CallScreenModel::localStream() const
{
    return m_ownPreviewVisible && ownVideo() ? m_local.get() : nullptr;
}

QString CallScreenModel::videoText() const
{
    // The order matters: no text over a visible picture or without media, then the incoming call,
    // then the peer's camera being off. What remains is video that is on but has no stream yet.
    if (!m_media || remoteStream())
        return {};
    if (m_session && m_session->phase == CallPhase::incoming)
        return QStringLiteral("Входящий видеозвонок");
    if (!peerVideo())
        return QStringLiteral("Видео собеседника выключено");
    return QStringLiteral("Ждём видео собеседника…");
}

void CallScreenModel::setSettingsOpen(bool open)
{
    // Only opening is refused; closing has to work in any phase.
    if (open && (!m_session || m_session->phase == CallPhase::ended))
        return;
    if (open == m_settingsOpen)
        return;
    m_settingsOpen = open;
    ++m_panel;
    QObject::disconnect(m_deviceWatch);
    if (open) {
        m_loading = true;
        // A choice left over from an earlier opening returns at its panel check without clearing
        // this flag, so it is reset here; otherwise chooseDevice() would refuse every choice.
        m_applying = false;
        m_settingsError.clear();
        // Fetched anew at each opening. A null engine is not an error yet: doListDevices() turns
        // it into the panel's error text.
        m_deviceList = m_port->engine();
        if (m_deviceList)
            m_deviceWatch = connect(
                m_deviceList.get(), &CallMediaEngine::changed, this, &CallScreenModel::listDevices);
        listDevices();
    }
    emit flagsChanged();
    emit panelChanged();
}

void CallScreenModel::setAdding(bool adding)
{
    // A request to add while inviting is not possible counts as false, so it also closes a view
    // that is still open.
    adding = adding && canInvite();
    if (adding == m_adding)
        return;
    m_adding = adding;
    emit flagsChanged();
}

void CallScreenModel::setOwnPreviewVisible(bool visible)
{
    if (visible == m_ownPreviewVisible)
        return;
    m_ownPreviewVisible = visible;
    emit flagsChanged();
    emit videoChanged();
}

bool CallScreenModel::autoHide() const
{
    return m_session && m_session->phase == CallPhase::active && !m_settingsOpen;
}

void CallScreenModel::listDevices()
{
    if (m_settingsOpen)
        core::detach(doListDevices(m_panel));
}

QCoro::Task<void> CallScreenModel::doListDevices(std::uint64_t panel)
{
    // The list is copied along with the flag, so the engine stays alive through the await even if
    // the model goes.
    const auto alive = m_alive;
    const auto list = m_deviceList;
    std::optional<std::vector<CallDeviceInfo>> devices;
    bool failed = false;
    try {
        // Thrown so that a missing engine takes the same path as a failed listing.
        if (!list)
            throw std::runtime_error("no device list");
        devices = co_await list->list();
    } catch (const std::exception &) {
        failed = true;
    }
    // The flag comes first, since m_panel may be read only while the model exists. If the panel
    // was opened as 5, closed as 6 and reopened as 7, the listing for 5 is dropped.
    if (!*alive || panel != m_panel)
        co_return;
    m_loading = false;
    if (devices)
        m_devices = std::move(*devices);
    // The text stays until the next device choice, also past a later good listing.
    if (failed)
        m_settingsError = QStringLiteral("Не удалось получить список устройств.");
    emit panelChanged();
}

void CallScreenModel::chooseDevice(const QString &kind, const QString &deviceId)
{
    // One choice at a time: further ones are ignored until doChooseDevice() has ended.
    if (m_applying || !m_settingsOpen)
        return;
    // The camera is the default, and the last branch lets only "videoinput" keep it; an unknown
    // kind returns before any state changes.
    CallDeviceSlot slot = CallDeviceSlot::camera;
    if (kind == QLatin1String("audioinput"))
        slot = CallDeviceSlot::input;
    else if (kind == QLatin1String("audiooutput"))
        slot = CallDeviceSlot::output;
    else if (kind != QLatin1String("videoinput"))
        return;
    m_applying = true;
    m_settingsError.clear();
    emit panelChanged();
    core::detach(doChooseDevice(slot, deviceId.toStdString(), m_panel));
}

QCoro::Task<void> CallScreenModel::doChooseDevice(
    CallDeviceSlot slot, std::string deviceId, std::uint64_t panel)
{
    const auto alive = m_alive;
    const auto port = m_port;
    std::optional<std::string> text;
    try {
        // An empty result means success; a text is the reason for a failure and is shown in the
        // panel, just like the message of an exception.
        text = co_await port->selectDevice(slot, std::move(deviceId));
    } catch (const std::exception &e) {
        text = e.what();
    }
    if (!*alive || panel != m_panel)
        co_return;
    m_applying = false;
    m_settingsError = text ? QString::fromStdString(*text) : QString();
    emit panelChanged();
}

QVariantList CallScreenModel::deviceRows(CallDeviceSlot slot) const
{
    const std::string chosen = m_port->chosenDevice(slot);
    QVariantList rows;
    // An empty stored id means the system's choice, so this row is checked then. If the stored
    // device is not in the list, no row is checked.
    rows.append(QVariantMap {{"id", QString()}, {"label", QStringLiteral("Как в системе")},
        {"checked", chosen.empty()}});
    const std::string kind = kindOf(slot);
    for (const auto &device : m_devices) {
        // Entries without an id or with the id "default" are left out, as the first row already
        // stands for the system's choice.
        if (device.kind != kind || device.deviceId.empty() || device.deviceId == "default")
            continue;
        rows.append(QVariantMap {{"id", QString::fromStdString(device.deviceId)},
            {"label",
                device.label.empty() ? QStringLiteral("Устройство")
                                     : QString::fromStdString(device.label)},
            {"checked", device.deviceId == chosen}});
    }
    return rows;
}

} // namespace calls
