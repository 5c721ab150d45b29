#pragma once

// "zemaro/autostart": start at log-in through an XDG autostart entry, one per profile.

#include "core/channels/host_messenger.h"

#include <QString>

namespace host {

class Autostart
{
public:
    // `autostartDirectory` is "<XDG config home>/autostart"; `program` the absolute path of this
    // program; `profile` the profile it starts with.
    Autostart(QString autostartDirectory, QString program, QString profile);

    core::ChannelReply handle(const QString &method, const QVariant &argument) const;

    QString entryPath() const;
    // The entry's text; empty when the program path cannot be written into one.
    QString entryText() const;

    static QString defaultDirectory();

private:
    core::ChannelReply enable() const;
    core::ChannelReply disable() const;

    QString m_directory;
    QString m_program;
    QString m_profile;
};

} // namespace host
