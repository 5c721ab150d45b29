/*
 * Turns a call session into the strings the call screen shows. The functions keep no state: the
 * current time comes in as an argument, so a running clock needs a fresh call for each new
 * reading. The status line and the detail lines divide the session's message between them by
 * phase, so it is not shown twice.
 */
#include "features/calls/screens/call_screen_texts.h"

namespace calls {

QString callRunningTime(std::chrono::seconds elapsed)
{
    // A negative span, as when the clock was set back, counts as zero and shows 00:00.
    const qint64 total = std::max<qint64>(0, elapsed.count());
    const qint64 hours = total / 3600;
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    // Minutes are taken modulo 60 because the hours stand apart: 7384 seconds give 2 hours, 123 %
    // 60 = 3 minutes and 4 seconds, so 2:03:04.
    const QString minSec = two(total / 60 % 60) + u':' + two(total % 60);
    return hours > 0 ? QString::number(hours) + u':' + minSec : minSec;
}

QString callPhaseName(CallPhase phase)
{
    switch (phase) {
    case CallPhase::preparing:
        return QStringLiteral("preparing");
    case CallPhase::ringing:
        return QStringLiteral("ringing");
    case CallPhase::incoming:
        return QStringLiteral("incoming");
    case CallPhase::connecting:
        return QStringLiteral("connecting");
    case CallPhase::active:
        return QStringLiteral("active");
    case CallPhase::ended:
        break;
    }
    return QStringLiteral("ended");
}

QString callStatusText(const CallSession &session, const QDateTime &now)
{
    switch (session.phase) {
    case CallPhase::preparing:
        return session.outgoing ? QStringLiteral("Соединение…") : QStringLiteral("Входящий звонок");
    case CallPhase::ringing:
        return QStringLiteral("Звоним…");
    case CallPhase::incoming:
        return QStringLiteral("Входящий звонок");
    case CallPhase::connecting:
        return QStringLiteral("Устанавливаем защищённое соединение…");
    case CallPhase::active:
        // An active call without a start time yet shows 00:00.
        return callRunningTime(session.activeSince
                ? std::chrono::seconds(session.activeSince->secsTo(now))
                : std::chrono::seconds(0));
    case CallPhase::ended:
        break;
    }
    // Reached only by an ended call: its own message wins over the text for the end reason, and a
    // missing reason is passed on as an empty string.
    if (session.message)
        return QString::fromStdString(*session.message);
    return QString::fromStdString(callEndText(session.endReason.value_or(std::string())));
}

QStringList callStatusDetails(const CallSession &session)
{
    QStringList lines;
    if (session.peerMuted && session.phase == CallPhase::active)
        lines << QStringLiteral("У собеседника выключен микрофон");
    // An ended call's message is left out, since callStatusText already shows it as the main line.
    if (session.message && session.phase != CallPhase::ended)
        lines << QString::fromStdString(*session.message);
    return lines;
}

QString callInitial(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("?");
    // A character outside the basic plane, such as an emoji, takes two UTF-16 units; cutting after
    // one would leave half a character. The size check covers a lone high surrogate.
    const int length = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
    return trimmed.left(length).toUpper();
}

} // namespace calls
