#include "host/autostart.h"

#include "host/profile.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace host {

namespace {

core::ChannelReply cannotChange()
{
    return core::ChannelReply::error(
        QStringLiteral("autostart"), QStringLiteral("Cannot change Login Items"));
}

// One argument of an Exec line: quoted, with the characters the entry format reserves inside
// quotes escaped, then escaped once more as a string value of the entry.
QString execArgument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return quoted;
}

} // namespace

Autostart::Autostart(QString autostartDirectory, QString program, QString profile)
    : m_directory(std::move(autostartDirectory))
    , m_program(std::move(program))
    , m_profile(std::move(profile))
{ }

QString Autostart::defaultDirectory()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart"));
}

QString Autostart::entryPath() const
{
    return QDir(m_directory).filePath(QStringLiteral("vesk-") + m_profile + ".desktop");
}

QString Autostart::entryText() const
{
    // A line break cannot be carried in an entry; such a path is refused, not mangled.
    if (m_program.isEmpty() || m_program.contains(u'\n') || m_program.contains(u'\r')
        || !isValidProfileName(m_profile))
        return {};
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Vesk\n"
                          "Exec=%1 --profile %2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execArgument(m_program), m_profile);
}

core::ChannelReply Autostart::handle(const QString &method, const QVariant &argument) const
{
    if (method != QLatin1String("setEnabled") || argument.typeId() != QMetaType::Bool)
        return core::ChannelReply::notImplemented();
    return argument.toBool() ? enable() : disable();
}

core::ChannelReply Autostart::enable() const
{
    const QString text = entryText();
    if (text.isEmpty() || !QDir().mkpath(m_directory))
        return cannotChange();
    QSaveFile entry(entryPath());
    if (!entry.open(QIODevice::WriteOnly) || entry.write(text.toUtf8()) < 0 || !entry.commit())
        return cannotChange();
    // Read back: the entry the desktop will find must be the one written.
    QFile written(entryPath());
    if (!written.open(QIODevice::ReadOnly) || written.readAll() != text.toUtf8())
        return core::ChannelReply::error(
            QStringLiteral("autostart"), QStringLiteral("Cannot register Login Item"));
    return core::ChannelReply::success(QStringLiteral("enabled"));
}

core::ChannelReply Autostart::disable() const
{
    QFile entry(entryPath());
    if (entry.exists() && !entry.remove())
        return cannotChange();
    return core::ChannelReply::success(QStringLiteral("disabled"));
}

} // namespace host
