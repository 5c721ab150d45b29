#pragma once

// The texts of the call screen that follow the session: the status line and the round initial.

#include "features/calls/domain/call_session.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>

namespace calls {

// 04:07 under an hour, 1:02:03 from one hour on (hours unpadded, not wrapped at 24).
QString callRunningTime(std::chrono::seconds elapsed);
// The status line's first line at `now`.
QString callStatusText(const CallSession &session, const QDateTime &now);
// The smaller lines below it.
QStringList callStatusDetails(const CallSession &session);
// The phase as the screens' states name it ("preparing" … "ended").
QString callPhaseName(CallPhase phase);
// The upper-cased first character of the name (a whole surrogate pair), "?" for none.
QString callInitial(const QString &name);

} // namespace calls
