/*
 * Implements the sound player with QSoundEffect and the awake inhibitor with the desktop's screen
 * saver service. The classes stay private to this file, and the functions at the end return them
 * through their interfaces. For the inhibitor, hold() yields a token that must later be passed to
 * release() on the same object, which keeps the bus connection.
 */
#include "host/system_services.h"

#include "host/call_sounds.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QLoggingCategory>
#include <QSoundEffect>
#include <QUrl>

Q_LOGGING_CATEGORY(lcServices, "host.services")

namespace host {

namespace {

constexpr int kBusTimeoutMs = 1000; // a desktop that does not answer at once is as good as none

class EffectPlayer final : public SoundPlayer
{
public:
    // Setting the source starts loading the file, which may still be going on when play() is
    // called; playing() allows for that.
    explicit EffectPlayer(const QString &file) { m_effect.setSource(QUrl::fromLocalFile(file)); }
    void play(bool loop) override
    {
        // Set before play() so that it applies to the run being started.
        m_effect.setLoopCount(loop ? QSoundEffect::Infinite : 1);
        m_effect.play();
    }
    void stop() override { m_effect.stop(); }
    // A tone that failed to load counts as finished, so that it is dropped with the others.
    bool playing() const override
    {
        // A tone started before its file has loaded counts as playing while loops remain. The test
        // is `!= 0` and not `> 0` because the value for infinite looping is negative.
        return m_effect.isPlaying()
            || (m_effect.status() == QSoundEffect::Loading && m_effect.loopsRemaining() != 0);
    }

private:
    QSoundEffect m_effect;
};

class ScreenSaverInhibitor final : public AwakeInhibitor
{
public:
    explicit ScreenSaverInhibitor(QDBusConnection bus)
        : m_bus(std::move(bus))
    { }

    std::optional<quint32> hold(const QString &reason) override
    {
        auto call = message(QStringLiteral("Inhibit"));
        call << QStringLiteral("Vesk") << reason;
        // Waits for the answer, at most kBusTimeoutMs, because the caller needs the token from it.
        // An error or a timeout gives nullopt, so there is nothing to release.
        const QDBusReply<quint32> reply = m_bus.call(call, QDBus::Block, kBusTimeoutMs);
        if (!reply.isValid()) {
            qCWarning(lcServices) << "the desktop did not keep the display awake:"
                                  << reply.error().name();
            return std::nullopt;
        }
        return reply.value();
    }

    void release(quint32 token) override
    {
        auto call = message(QStringLiteral("UnInhibit"));
        call << token;
        // Sent without waiting: no result is needed, so the caller is not held up by a slow
        // desktop.
        m_bus.send(call);
    }

private:
    static QDBusMessage message(const QString &method)
    {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
            QStringLiteral("/org/freedesktop/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver"), method);
    }
    QDBusConnection m_bus;
};

} // namespace

SoundPlayerFactory systemSoundPlayers()
{
    // Each call creates a separate player bound to one file, so several tones can be controlled
    // independently.
    return [](const QString &file) -> std::unique_ptr<SoundPlayer> {
        return std::make_unique<EffectPlayer>(file);
    };
}

std::unique_ptr<AwakeInhibitor> screenSaverInhibitor(QDBusConnection bus)
{
    return std::make_unique<ScreenSaverInhibitor>(std::move(bus));
}

std::unique_ptr<AwakeInhibitor> sessionBusAwakeInhibitor()
{
    return screenSaverInhibitor(QDBusConnection::sessionBus());
}

} // namespace host
