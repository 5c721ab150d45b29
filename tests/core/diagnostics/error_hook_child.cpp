// A program for the error-hook tests: it reports to the stand-in server through the global
// hooks and then fails the way its first argument names.
//   error_hook_child <fatal|detached|interface> <origin> <CA file> <state file>
#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

namespace {

QCoro::Task<> failAfterAWait()
{
    QTimer timer;
    timer.start(10);
    co_await timer;
    throw std::runtime_error("failure quoting Привет and s3cr3t");
}

// A binding that fails on every evaluation, as a mistake in one of our documents would; the
// engine logs it and goes on.
void failInADocument()
{
    auto *engine = new QQmlEngine(QCoreApplication::instance());
    QQmlComponent component(engine);
    component.setData("import QML\nQtObject {\n    property var none: null\n"
                      "    property string shown: none[\"Привет s3cr3t\"]\n"
                      "    property string again: none[\"Привет s3cr3t\"]\n}\n",
        QUrl(QStringLiteral("qrc:/qt/qml/App/Broken.qml")));
    if (!component.create())
        qCritical("%s", qPrintable(component.errorString()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 5)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromLocal8Bit(argv[3])));

    core::ClientDiagnosticsOptions options;
    options.statePath = QString::fromLocal8Bit(argv[4]);
    options.metadata = [] {
        return core::DiagnosticMetadata {
            QStringLiteral("1.2.3"), QStringLiteral("45"), QStringLiteral("linux")};
    };
    options.senders = core::httpDiagnosticSenders(QUrl(QString::fromLocal8Bit(argv[2])), tls);
    core::installGlobalDiagnostics(std::make_shared<core::ClientDiagnostics>(std::move(options)));

    if (mode == QLatin1String("fatal"))
        QTimer::singleShot(0, [] { qFatal("fatal message quoting Привет and s3cr3t"); });
    else if (mode == QLatin1String("interface"))
        QTimer::singleShot(0, [] { failInADocument(); });
    else if (mode == QLatin1String("detached"))
        QTimer::singleShot(0, [] { core::detach(failAfterAWait()); });
    else
        return 2;
    return QCoreApplication::exec();
}
