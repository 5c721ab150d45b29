// CPU of an idle program at the home and in an open chat against the smallest Qt Quick window
// idling at the same time. The program runs as the whole-program test runs it (its binary in the
// role of the program, against the stand-in server): first the two-profile road's meeting makes
// an account with one contact and a conversation, then the "idle" run sits still at the home and
// then in the open chat and reports the CPU it spent in each stretch.
// Usage: idle_bench [seconds per stretch]   (inside a session with a Secret Service)
#include "stand_in_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>
#include <unistd.h>

namespace {

// User and system CPU seconds of a running process, from /proc.
double cpuSecondsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command (which may hold blanks) start after its closing parenthesis.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

QProcessEnvironment environmentFor(const QTemporaryDir &home, const QTemporaryDir &road)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("VESK_DEV_API_ORIGIN", StandInServer::shared().origin().toString());
    environment.insert("VESK_DEV_CA_FILE", StandInServer::shared().caFile());
    environment.insert("VESK_ROAD_DIR", road.path());
    return environment;
}

bool runPair(const QProcessEnvironment &environment)
{
    QProcess alice;
    QProcess bob;
    for (QProcess *p : {&alice, &bob}) {
        p->setProcessEnvironment(environment);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    alice.start(VESK_PROGRAM_TESTS, {"--phase=alice-meet"});
    bob.start(VESK_PROGRAM_TESTS, {"--phase=bob-meet", "--profile", "bob"});
    const bool ok = alice.waitForFinished(300'000) && bob.waitForFinished(300'000)
        && alice.exitCode() == 0 && bob.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "the two-profile meeting failed\n");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    QTemporaryDir home;
    QTemporaryDir road;
    auto environment = environmentFor(home, road);
    if (!runPair(environment))
        return 1;

    environment.insert("VESK_IDLE_SECONDS", QString::number(seconds));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(VESK_PROGRAM_TESTS, {"--phase=idle"});
    QProcess baseline;
    baseline.setProcessEnvironment(environment);
    baseline.start(VESK_BASELINE_PROGRAM, {});
    if (!baseline.waitForReadyRead(20'000)) {
        std::fprintf(stderr, "the baseline window did not come up\n");
        return 1;
    }
    // The baseline is measured over each stretch the program reports, as the program reports it.
    QByteArray output;
    double baselineStart = 0;
    std::vector<std::pair<QString, double>> baselineShares;
    std::vector<std::pair<QString, double>> programShares;
    static const QRegularExpression line(QStringLiteral("^idle (start|home|chat) ([0-9.]+)$"));
    while (program.state() != QProcess::NotRunning || program.bytesAvailable() > 0) {
        if (!program.canReadLine() && !program.waitForReadyRead(1000))
            continue;
        while (program.canReadLine()) {
            const QString text = QString::fromUtf8(program.readLine()).trimmed();
            const auto match = line.match(text);
            if (!match.hasMatch())
                continue;
            const double cpu = cpuSecondsOf(baseline.processId());
            if (match.captured(1) == QLatin1String("start")) {
                baselineStart = cpu;
                continue;
            }
            baselineShares.emplace_back(match.captured(1), (cpu - baselineStart) / seconds);
            programShares.emplace_back(match.captured(1), match.captured(2).toDouble());
            baselineStart = cpu;
        }
    }
    baseline.kill();
    baseline.waitForFinished(5000);
    if (program.exitCode() != 0 || programShares.size() != 2) {
        std::fprintf(stderr, "the idle run failed\n");
        return 1;
    }
    std::printf("idle CPU over %d s per stretch, in %% of one core\n", seconds);
    for (std::size_t i = 0; i < programShares.size(); ++i)
        std::printf("  %-5s Vesk %6.2f %%   minimal Qt Quick %6.2f %%\n",
            qPrintable(programShares[i].first), programShares[i].second * 100,
            baselineShares[i].second * 100);
    return 0;
}
