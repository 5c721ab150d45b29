#include "core/config/api_config.h"
#include "core/config/app_info.h"
#include "core/config/device_name.h"

#include <gtest/gtest.h>

using core::ApiConfig;
using core::ApiConfigurationException;

TEST(ApiConfig, AcceptsOnlyAnHttpsOriginWithAHostAndNothingElse)
{
    const struct
    {
        const char *origin;
        bool accepted;
    } cases[] = {
        {"https://api.example.org", true},
        {"https://api.example.org/", true},
        {"https://api.example.org:8443", true},
        {"https://127.0.0.1:9000", true},
        {"https://api.example.org/v1", false},
        {"https://api.example.org/?", false},
        {"https://api.example.org?x=1", false},
        {"https://api.example.org#", false},
        {"https://api.example.org#top", false},
        {"https://user@api.example.org", false},
        {"https://user:secret@api.example.org", false},
        {"http://api.example.org", false},
        {"HTTPS://api.example.org",
            true}, // the scheme is case-insensitive and parsed to lower case
        {"https://", false},
        {"https:///path", false},
        {"api.example.org", false},
        {"", false},
        {"https://exa mple.org", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.origin);
        if (c.accepted)
            EXPECT_NO_THROW(ApiConfig::checkOrigin(c.origin));
        else
            EXPECT_THROW(ApiConfig::checkOrigin(c.origin), ApiConfigurationException);
    }
}

TEST(ApiConfig, ResolvesTheBuildOriginUnchanged)
{
    EXPECT_EQ(ApiConfig::resolve(), VESK_API_ORIGIN);
    EXPECT_EQ(ApiConfig::baseUrl(), VESK_API_ORIGIN);
}

TEST(AppInfo, VersionTextJoinsTheBuildNumberAndRefusesUnsafeText)
{
    const struct
    {
        const char *version;
        const char *build;
        bool testLab;
        std::optional<QString> expected;
    } cases[] = {
        {"1.4.2", "57", false, QStringLiteral("1.4.2+57")},
        {"1.4.2", "1.4.2", false, QStringLiteral("1.4.2")},
        {"1.4.2", "", false, QStringLiteral("1.4.2")},
        {"1.4.2", "57", true, QStringLiteral("1.4.2+57-test")},
        {"1.4 beta", "", false, std::nullopt},
        {"", "", false, std::nullopt},
        {".1", "", false, std::nullopt},
        {"1.0\r\nX-Evil: 1", "", false, std::nullopt},
        {"1.0\n", "", false, std::nullopt}, // "$" alone matches before a final line feed
        {"1.0", "7\n", false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(core::versionText(
                      {QString::fromUtf8(c.version), QString::fromUtf8(c.build)}, c.testLab),
            c.expected);
    }
    EXPECT_EQ(core::versionText({QString(64, u'1'), QString()}, false), QString(64, u'1'));
    EXPECT_EQ(core::versionText({QString(65, u'1'), QString()}, false), std::nullopt);
}

TEST(DeviceName, TrimsTheHostNameAndFallsBackWhenItIsUnusable)
{
    const struct
    {
        QString host;
        QString expected;
    } cases[] = {
        {QStringLiteral("  workstation \n"), QStringLiteral("workstation")},
        {QStringLiteral("Ноутбук"), QStringLiteral("Ноутбук")},
        {QString(64, u'a'), QString(64, u'a')},
        {QString(65, u'a'), QStringLiteral("Linux")},
        {QString(), QStringLiteral("Linux")},
        {QStringLiteral("   "), QStringLiteral("Linux")},
        {QStringLiteral("UnKnown"), QStringLiteral("Linux")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        EXPECT_EQ(core::DeviceName::fromHostName(c.host), c.expected);
    }
}
