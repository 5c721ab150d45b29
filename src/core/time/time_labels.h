// The short local-time labels that several screens share: the chat list's line, the chat
// screen's bubbles and the call and alert lines must agree.
#pragma once

#include "core/time/utc_time.h"

#include <QDateTime>
#include <QString>

namespace core {

QDateTime localDateTime(const UtcTime &time);
// "09:05".
QString clockTime(const UtcTime &time);
// Today the clock time; within the last six days the weekday ("пн"); earlier this year "07.03";
// in another year "07.03.23".
QString previewTime(const UtcTime &time, const QDateTime &now);

} // namespace core
