// The desktop's light or dark appearance through a stand-in portal on a private bus, and the
// palette where the portal states nothing.
#include "core/desktop/desktop_color_scheme.h"
#include "notifications/private_session_bus.h"
#include "settle.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <optional>

namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal's settings interface: "Read" answers one variant inside another, as the portal
// does, and a change is a signal with the bare value.
class FakePortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    FakePortal(QDBusConnection bus, std::optional<uint> scheme)
        : m_bus(bus)
        , m_scheme(scheme)
    {
        m_bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
            QDBusConnection::ExportAllSlots);
        m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }

    void change(const QString &ns, const QString &key, uint value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        signal << ns << key << QVariant::fromValue(QDBusVariant(value));
        m_bus.send(signal);
    }

    int reads = 0;

public slots:
    QDBusVariant Read(const QString &ns, const QString &key)
    {
        ++reads;
        if (!m_scheme || ns != kAppearance || key != kColorScheme) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                QStringLiteral("Requested setting not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(*m_scheme)));
    }

private:
    QDBusConnection m_bus;
    std::optional<uint> m_scheme;
};

// The application palette set to dark for one test, and put back.
struct DarkPalette
{
    DarkPalette() { QGuiApplication::setPalette(QPalette(QColor(0x20, 0x20, 0x20))); }
    ~DarkPalette() { QGuiApplication::setPalette(QPalette()); }
};

} // namespace

TEST(DesktopColorScheme, FollowsThePortalWhileTheDesktopSwitches)
{
    PrivateSessionBus bus;
    FakePortal portal(bus.connect(QStringLiteral("portal")), 1u);
    bus.connect(QStringLiteral("app"));
    const auto scheme = core::portalColorScheme(QStringLiteral("app"));
    QSignalSpy changes(scheme.get(), &core::DesktopColorScheme::darkChanged);
    ASSERT_TRUE(spinUntil([&] { return scheme->dark(); })) << "read at start: prefer dark";

    const struct
    {
        const char *why;
        QString ns;
        uint value;
        bool dark;
    } steps[] = {
        {"switched to light", kAppearance, 2, false},
        {"another namespace's setting", QStringLiteral("org.gnome.desktop.interface"), 1, false},
        {"switched to dark", kAppearance, 1, true},
        {"no preference: the light palette", kAppearance, 0, false},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.why);
        changes.clear();
        portal.change(step.ns, kColorScheme, step.value);
        // An ignored change emits nothing: give it time to arrive.
        spinUntil([&] { return !changes.isEmpty(); }, std::chrono::milliseconds(300));
        EXPECT_EQ(scheme->dark(), step.dark);
    }

    // With no preference the palette decides, also when it changes.
    changes.clear();
    {
        DarkPalette dark;
        EXPECT_TRUE(scheme->dark());
        EXPECT_EQ(changes.count(), 1);
    }
    EXPECT_FALSE(scheme->dark());
}

TEST(DesktopColorScheme, WithoutAPortalThePaletteDecides)
{
    const struct
    {
        const char *why;
        bool portal; // a portal that does not know the setting
    } cases[] = {{"no portal", false}, {"the setting unknown", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        PrivateSessionBus bus;
        std::optional<FakePortal> portal;
        if (c.portal)
            portal.emplace(bus.connect(QStringLiteral("portal")), std::nullopt);
        bus.connect(QStringLiteral("app"));
        const auto scheme = core::portalColorScheme(QStringLiteral("app"));
        QSignalSpy changes(scheme.get(), &core::DesktopColorScheme::darkChanged);
        if (portal) {
            ASSERT_TRUE(spinUntil([&] { return portal->reads == 1; }));
        }
        // The answer (an error, or none at all) has time to arrive.
        spinUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(scheme->dark());
        {
            DarkPalette dark;
            EXPECT_TRUE(scheme->dark());
        }
        EXPECT_FALSE(scheme->dark());
        EXPECT_EQ(changes.count(), 2);
    }
}

#include "desktop_color_scheme_test.moc"
