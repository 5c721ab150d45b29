#pragma once

// The program's start: the profile lock or the hand-over to the running copy, the window, App
// and the device bridge, in that order.

#include <QString>

namespace host {

// Runs the program on an existing QGuiApplication; returns the process's exit code.
int runHost(const QStringList &arguments);

} // namespace host
