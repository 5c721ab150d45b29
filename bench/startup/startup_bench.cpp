// Time from process start to the first frame (for Vesk: of the registration screen, after the
// keychain probe and the start-up), and resident memory once idle, of Vesk against the minimal
// Qt Quick program, run alternately so that both see the same machine state.
// Usage: startup_bench [runs]   (offscreen, on a throw-away profile, inside a session with a
// Secret Service: tests/core/storage/with_secret_service.sh gives one)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample
{
    double firstFrameMs = 0;
    double residentKb = 0;
};

double residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble();
    }
    return 0;
}

std::optional<Sample> runOnce(const QString &program, const QString &home)
{
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    environment.insert("XDG_RUNTIME_DIR", home + "/runtime");
    environment.insert("VESK_REPORT_FIRST_FRAME", "1");
    process.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    process.start(program, {});
    Sample sample;
    QByteArray output;
    while (!output.contains("first-frame")) {
        if (!process.waitForReadyRead(20000)) {
            std::fprintf(stderr, "no first frame from %s\n", qPrintable(program));
            process.kill();
            process.waitForFinished(5000);
            return std::nullopt;
        }
        output += process.readAllStandardOutput();
    }
    sample.firstFrameMs = double(clock.nsecsElapsed()) / 1e6;
    QThread::msleep(1500); // idle: start-up work and first-frame caches have settled
    sample.residentKb = residentKb(process.processId());
    process.kill();
    process.waitForFinished(5000);
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir home;
    QFile::setPermissions(
        home.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    std::vector<double> veskMs, baseMs, veskKb, baseKb;
    for (int i = 0; i < runs; ++i) {
        const auto base = runOnce(VESK_BASELINE_PROGRAM, home.path());
        const auto vesk = runOnce(VESK_PROGRAM, home.path());
        if (!base || !vesk)
            return 1;
        baseMs.push_back(base->firstFrameMs);
        veskMs.push_back(vesk->firstFrameMs);
        baseKb.push_back(base->residentKb);
        veskKb.push_back(vesk->residentKb);
    }
    const double ms = median(veskMs), baselineMs = median(baseMs);
    const double kb = median(veskKb), baselineKb = median(baseKb);
    std::printf("runs: %d (medians)\n", runs);
    std::printf("first frame  Vesk %8.1f ms   minimal Qt Quick %8.1f ms   ratio %.2f\n", ms,
        baselineMs, ms / baselineMs);
    std::printf("idle memory  Vesk %8.0f KiB  minimal Qt Quick %8.0f KiB  ratio %.2f\n", kb,
        baselineKb, kb / baselineKb);
    return 0;
}
