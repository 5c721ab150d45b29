#include "core/config/app_info.h"

#include <QRegularExpression>

namespace core {

AppInfo currentAppInfo()
{
    return {QStringLiteral(VESK_VERSION), QStringLiteral(VESK_BUILD_NUMBER)};
}

QCoro::Task<bool> isTestLab()
{
    co_return false;
}

std::optional<QString> versionText(const AppInfo &info, bool testLab)
{
    QString text = info.version;
    if (!info.buildNumber.isEmpty() && info.buildNumber != info.version)
        text += u'+' + info.buildNumber;
    if (testLab)
        text += QStringLiteral("-test");
    // The whole text: "$" alone would also accept a final line feed into the header.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9.+_-]{0,63}")));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return text;
}

} // namespace core
