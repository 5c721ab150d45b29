/*
 * Answers whether the desktop is dark by combining two inputs: the preference stated by the
 * freedesktop portal over D-Bus and, without one, the lightness of the application palette. The
 * constructor takes a first answer from the palette, subscribes to the portal's changes and then
 * asks for the current value asynchronously. The reply, the change signal and palette events all
 * end in update, which recomputes the answer and emits when it differs. A signal that arrives
 * before the reply makes the reply obsolete, which m_signalled records.
 */
#include "core/desktop/desktop_color_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPalette>
#include <optional>

Q_LOGGING_CATEGORY(lcAppearance, "app.appearance")

namespace core {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal's values: no preference, prefer dark, prefer light.
enum class Preference { None = 0, Dark = 1, Light = 2 };

// "Read" wraps the value in one variant more than the signal does; anything deeper is not the
// portal's.
std::optional<Preference> preferenceOf(QVariant value)
{
    // A value of 1 from "Read" takes two passes to unwrap and one from the signal takes a single
    // pass; the limit of three stops a deeply nested value.
    for (int depth = 0; depth < 3 && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    const int type = value.metaType().id();
    if (type != QMetaType::UInt && type != QMetaType::Int)
        return std::nullopt;
    const qlonglong number = value.toLongLong();
    // Checked before the cast, so the enum holds a named value; a 3 gives no result and callers
    // keep the preference they had.
    if (number < 0 || number > 2)
        return std::nullopt;
    return static_cast<Preference>(number);
}

bool paletteIsDark()
{
    // Lightness runs from 0 to 255, so 128 splits it in the middle: a window colour of 127 counts
    // as dark, 128 as light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

class PortalColorScheme final : public DesktopColorScheme
{
    Q_OBJECT
public:
    explicit PortalColorScheme(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
        if (auto *application = QCoreApplication::instance())
            application->installEventFilter(this);
        // Set directly, without a signal, so dark() has an answer from the palette before the
        // portal replies and also when there is no bus.
        m_dark = computeDark();
        if (!m_bus.isConnected())
            return;
        // Subscribed before the value is read, so a change made between the two steps is not
        // missed.
        m_bus.connect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
            SLOT(onSettingChanged(QDBusMessage)));
        QDBusMessage read = QDBusMessage::createMethodCall(
            kPortal, kPortalPath, kSettings, QStringLiteral("Read"));
        read << kAppearance << kColorScheme;
        // The watcher is a child of this object and the callback uses it as context, so destroying
        // the object drops a reply still under way.
        auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(read), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                const QDBusMessage reply = call->reply();
                // A change signalled meanwhile is newer than this answer.
                if (m_signalled)
                    return;
                // Without a usable reply the preference stays None and the palette goes on
                // deciding.
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                    qCInfo(lcAppearance)
                        << "no colour scheme from the portal:" << reply.errorName();
                    return;
                }
                if (const auto preference = preferenceOf(reply.arguments().constFirst()))
                    setPreference(*preference);
            });
    }

    ~PortalColorScheme() override
    {
        if (m_bus.isConnected())
            m_bus.disconnect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"),
                this, SLOT(onSettingChanged(QDBusMessage)));
    }

    bool dark() const override { return m_dark; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A desktop whose Qt theme repaints the palette on a switch.
        if (event->type() == QEvent::ApplicationPaletteChange
            && watched == QCoreApplication::instance())
            update();
        return false;
    }

private slots:
    void onSettingChanged(const QDBusMessage &message)
    {
        const auto arguments = message.arguments();
        // The signal carries namespace, key and value and is sent for other settings too, so both
        // names are compared before the value is used.
        if (arguments.size() != 3 || arguments.at(0).toString() != kAppearance
            || arguments.at(1).toString() != kColorScheme)
            return;
        if (const auto preference = preferenceOf(arguments.at(2))) {
            // Set only for a value that could be read; an unreadable one leaves the pending reply
            // in force.
            m_signalled = true;
            setPreference(*preference);
        }
    }

private:
    bool computeDark() const
    {
        switch (m_preference) {
        case Preference::Dark:
            return true;
        case Preference::Light:
            return false;
        case Preference::None:
            break;
        }
        return paletteIsDark();
    }
    void setPreference(Preference preference)
    {
        m_preference = preference;
        update();
    }
    void update()
    {
        const bool now = computeDark();
        if (now == m_dark)
            return;
        // Stored before the signal goes out, so a listener that calls dark() sees the new value.
        m_dark = now;
        emit darkChanged();
    }

    QDBusConnection m_bus;
    Preference m_preference = Preference::None;
    bool m_signalled = false;
    bool m_dark = false;
};

} // namespace

std::shared_ptr<DesktopColorScheme> portalColorScheme(const QString &connectionName)
{
    return std::make_shared<PortalColorScheme>(
        connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName));
}

const state::Provider<DesktopColorScheme> desktopColorSchemeProvider {
    "desktopColorScheme", [](state::Ref &) { return portalColorScheme(); }, /*keepAlive=*/true};

} // namespace core

#include "desktop_color_scheme.moc"
