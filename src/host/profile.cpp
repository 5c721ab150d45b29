/*
 * Turns the command line into a profile name, and a profile name into a folder. Only
 * parseHostOptions() applies the name check; profileDirectory() joins its argument to the path as
 * it is, so callers must pass a checked name. Creating folders is a separate step that works on
 * any path.
 */
#include "host/profile.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cerrno>
#include <sys/stat.h>

namespace host {

bool isValidProfileName(const QString &name)
{
    // Without dots and slashes, a name such as "../x" cannot lead out of the profiles folder.
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    return allowed.match(name).hasMatch();
}

std::optional<HostOptions> parseHostOptions(const QStringList &arguments, QString *error)
{
    HostOptions options;
    // Index 0 is the program itself. With no options the default profile stays, and if the option
    // is repeated the last name wins.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        QString value;
        if (argument == QLatin1String("--profile")) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("--profile needs a name");
                return std::nullopt;
            }
            // Advancing `i` consumes the name, so the loop does not read it as an option.
            value = arguments.at(++i);
        } else if (argument.startsWith(QLatin1String("--profile="))) {
            // sizeof counts the closing zero, hence the -1: 10 characters are skipped and
            // "--profile=work" gives "work". A bare "--profile=" gives an empty name, which the
            // check below refuses.
            value = argument.mid(int(sizeof("--profile=") - 1));
        } else {
            *error = QStringLiteral("unknown option: ") + argument;
            return std::nullopt;
        }
        if (!isValidProfileName(value)) {
            *error = QStringLiteral("a profile name is 1 to 32 letters, digits, '_' or '-'");
            return std::nullopt;
        }
        options.profile = value;
    }
    return options;
}

QString profileDirectory(const QString &profile)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(data).filePath(QStringLiteral("vesk/profiles/") + profile);
}

namespace {

// Climbs to the nearest existing ancestor, then creates folders on the way back. With only /a
// present, /a/b/c makes /a/b first and then /a/b/c.
bool makeDirectories(const QByteArray &path)
{
    struct stat info
    {
    };
    if (::stat(path.constData(), &info) == 0)
        return S_ISDIR(info.st_mode);
    const qsizetype slash = path.lastIndexOf('/');
    // A slash at position 0 means the parent is the root, where the climb ends.
    if (slash > 0 && !makeDirectories(path.left(slash)))
        return false;
    // Another process may create the folder between stat and mkdir, so EEXIST counts as success.
    return ::mkdir(path.constData(), 0700) == 0 || errno == EEXIST;
}

} // namespace

bool makePrivateDirectories(const QString &path)
{
    // Cleaning removes doubled and trailing slashes, which the split at the last slash relies on.
    // An empty path would resolve to the current directory, so it is refused below.
    const QByteArray native = QFile::encodeName(QDir::cleanPath(QDir(path).absolutePath()));
    return !path.isEmpty() && makeDirectories(native);
}

} // namespace host
