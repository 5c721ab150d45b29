/*
 * Decides between the environment's media settings and a process-wide override, which replaces
 * them whole; without one, the environment is read again on each call.
 */
#include "features/calls/media/media_sources.h"

#include <QString>
#include <QStringList>

namespace calls {

namespace {

std::optional<MediaSources> &overridden()
{
    static std::optional<MediaSources> sources;
    return sources;
}

} // namespace

MediaSources MediaSources::current()
{
    if (overridden())
        return *overridden();
    MediaSources sources;
    sources.testSources = qEnvironmentVariable("VESK_CALL_TEST_MEDIA") == QLatin1String("1");
    const auto addresses = qEnvironmentVariable("VESK_CALL_ICE_ADDRESSES")
                               .split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const auto &address : addresses.mid(0, 8))
        sources.iceAddresses.push_back(address.trimmed().toStdString());
    return sources;
}

void MediaSources::setForTests(std::optional<MediaSources> sources)
{
    overridden() = std::move(sources);
}

} // namespace calls
