#include "cpu_measure.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

double cpuPerSecond(double seconds)
{
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // A blocking loop: processEvents with a time limit polls and would be measured too.
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return (cpuSeconds() - before) / (double(wall.nsecsElapsed()) / 1e9);
}
