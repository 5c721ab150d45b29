#pragma once

// Where one profile of the program keeps its files: a folder per profile under the user's data
// directory. The profile is named on the command line so that two profiles can run side by side.

#include <QString>
#include <QStringList>
#include <optional>

namespace host {

inline constexpr const char *kDefaultProfile = "default";

struct HostOptions
{
    QString profile = QString::fromLatin1(kDefaultProfile);
};

// Reads "--profile NAME" (or "--profile=NAME"); nullopt with `error` set for a bad command line.
// A profile name becomes a directory name, so only [A-Za-z0-9_-], 1 to 32 characters, is taken.
std::optional<HostOptions> parseHostOptions(const QStringList &arguments, QString *error);
bool isValidProfileName(const QString &name);

// "<XDG data home>/vesk/profiles/<profile>"; nothing is created here.
QString profileDirectory(const QString &profile);

// mkdir -p where each folder made is owner-only (0700); folders that exist are left as they are.
bool makePrivateDirectories(const QString &path);

} // namespace host
