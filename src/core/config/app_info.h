#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace core {

// The application's version and build number, as this build was made.
struct AppInfo
{
    QString version;
    QString buildNumber;
};

AppInfo currentAppInfo();

// Whether the program runs in a test lab; never on this platform.
QCoro::Task<bool> isTestLab();

// "1.4.2+57", or the version alone when the build number is empty or the same; "-test" in a
// test lab. Empty when the result is not a safe header value.
std::optional<QString> versionText(const AppInfo &info, bool testLab);

// The word this platform states to the server in "X-App-Platform".
inline constexpr const char *kPlatformWord = "linux";

} // namespace core
