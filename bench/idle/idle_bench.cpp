// CPU of an idle program against the smallest Qt Quick window idling at the same time. The
// program runs as the whole-program test runs it (its binary in the role of the program, against
// the stand-in server): first the two-profile road's meeting makes an account with one contact
// and a conversation; then Alice sits still at the home and in the open chat; in the chat after
// both wrote a hundred messages each and Bob's typing came and went; and, once Bob has filled
// the chat to about a thousand messages while she read them, in the chat opened after a restart.
// Each run reports the CPU it spent in each stretch.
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

void start(QProcess &process, const QProcessEnvironment &environment, const QString &phase,
    const QStringList &arguments = {})
{
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(VESK_PROGRAM_TESTS, QStringList {"--phase=" + phase} + arguments);
}

bool succeeded(QProcess &process)
{
    // (Waiting on a process that has already ended fails.)
    const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(300'000);
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

const QStringList kBob {"--profile", "bob"};

// Alice's and Bob's runs at the same time.
bool runPair(
    const QProcessEnvironment &environment, const QString &alicePhase, const QString &bobPhase)
{
    QProcess alice;
    QProcess bob;
    start(alice, environment, alicePhase);
    start(bob, environment, bobPhase, kBob);
    const bool aliceOk = succeeded(alice);
    const bool ok = succeeded(bob) && aliceOk;
    if (!ok)
        std::fprintf(
            stderr, "the runs %s and %s failed\n", qPrintable(alicePhase), qPrintable(bobPhase));
    return ok;
}

struct Stretch
{
    QString where;
    double program = 0; // share of one core
    double baseline = 0;
};

// Reads the stretches a run reports until it ends, measuring the baseline over each as the run
// measures itself.
bool measure(QProcess &program, qint64 baseline, int seconds, std::vector<Stretch> &stretches)
{
    static const QRegularExpression line(QStringLiteral("^idle ([a-z]+) ([0-9.]+)$"));
    double baselineStart = 0;
    while (program.state() != QProcess::NotRunning || program.bytesAvailable() > 0) {
        if (!program.canReadLine() && !program.waitForReadyRead(1000))
            continue;
        while (program.canReadLine()) {
            const QString text = QString::fromUtf8(program.readLine()).trimmed();
            const auto match = line.match(text);
            if (!match.hasMatch())
                continue;
            const double cpu = cpuSecondsOf(baseline);
            if (match.captured(1) == QLatin1String("start")) {
                baselineStart = cpu;
                continue;
            }
            stretches.push_back(
                {match.captured(1), match.captured(2).toDouble(), (cpu - baselineStart) / seconds});
            // Each as it comes, too: a later run that fails leaves the earlier figures.
            std::fprintf(stderr, "idle %s: %.2f %% (minimal Qt Quick %.2f %%)\n",
                qPrintable(stretches.back().where), stretches.back().program * 100,
                stretches.back().baseline * 100);
        }
    }
    return succeeded(program);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    QTemporaryDir home;
    QTemporaryDir road;
    auto environment = environmentFor(home, road);
    if (!runPair(environment, "alice-meet", "bob-meet"))
        return 1;

    environment.insert("VESK_IDLE_SECONDS", QString::number(seconds));
    QProcess baseline;
    baseline.setProcessEnvironment(environment);
    baseline.start(VESK_BASELINE_PROGRAM, {});
    if (!baseline.waitForReadyRead(20'000)) {
        std::fprintf(stderr, "the baseline window did not come up\n");
        return 1;
    }
    std::vector<Stretch> stretches;
    const auto alone = [&](const QString &phase) {
        QProcess program;
        start(program, environment, phase);
        return measure(program, baseline.processId(), seconds, stretches);
    };
    bool ok = alone("idle");
    if (ok) {
        QProcess bob;
        start(bob, environment, "idle-busy-bob", kBob);
        QProcess alice;
        start(alice, environment, "idle-busy-alice");
        const bool measured = measure(alice, baseline.processId(), seconds, stretches);
        ok = succeeded(bob) && measured;
    }
    // Rounds of a few hundred keep each run within its limit.
    constexpr int kRounds = 4;
    environment.insert("VESK_IDLE_FILL", "200");
    for (int round = 1; ok && round <= kRounds; ++round) {
        environment.insert("VESK_IDLE_ROUND", QString::number(round));
        ok = runPair(environment, "idle-fill-alice", "idle-fill-bob");
    }
    ok = ok && alone("idle-restart");
    baseline.kill();
    baseline.waitForFinished(5000);
    if (!ok || stretches.size() != 4) {
        std::fprintf(stderr, "the idle runs failed\n");
        return 1;
    }
    std::printf("idle CPU over %d s per stretch, in %% of one core\n", seconds);
    for (const auto &s : stretches)
        std::printf("  %-7s Vesk %6.2f %%   minimal Qt Quick %6.2f %%\n", qPrintable(s.where),
            s.program * 100, s.baseline * 100);
    return 0;
}
