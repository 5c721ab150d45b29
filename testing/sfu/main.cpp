// The stand-in media unit as a program: the test fixture starts it, reads "ready <port>" from its
// standard output, and stops it by closing its standard input or terminating it.
#include "stand_in_unit.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {

// Turns the --ice-servers text into server entries. Qt's lenient conversions do the error
// handling: text that is not a JSON array gives an empty list, and a member of the wrong type
// becomes an empty string.
std::vector<calls::IceServerConfig> iceServers(const QString &json)
{
    std::vector<calls::IceServerConfig> servers;
    for (const auto &item : QJsonDocument::fromJson(json.toUtf8()).array()) {
        const auto entry = item.toObject();
        calls::IceServerConfig server;
        for (const auto &url : entry.value("urls").toArray())
            server.urls.push_back(url.toString().toStdString());
        server.username = entry.value("username").toString().toStdString();
        server.credential = entry.value("credential").toString().toStdString();
        servers.push_back(std::move(server));
    }
    return servers;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption port("port", "Port on 127.0.0.1 (0: any free one).", "port", "0");
    const QCommandLineOption api("api", "Origin of the stand-in API server.", "url");
    const QCommandLineOption ca("ca", "PEM file of the API server's test CA.", "file");
    const QCommandLineOption ice("ice-servers", "ICE servers as a JSON array.", "json", "[]");
    const QCommandLineOption local(
        "local-address", "Address ICE gathers from (repeatable).", "address");
    parser.addOptions({port, api, ca, ice, local});
    // Handles --help and unknown options by ending the process itself, so the code below runs only
    // with options that parsed.
    parser.process(app);

    sfu::StandInUnit::Options options;
    options.api = QUrl(parser.value(api));
    options.caFile = parser.value(ca);
    options.ice.servers = iceServers(parser.value(ice));
    for (const auto &address : parser.values(local))
        options.ice.localAddresses.push_back(address.toStdString());
    if (!options.api.isValid() || options.api.isEmpty()) {
        std::fprintf(stderr, "--api is required\n");
        return 2;
    }

    sfu::StandInUnit unit(options);
    // Port 0, the default, lets the system choose, which is why the ready line prints unit.port()
    // and not the option.
    if (!unit.listen(quint16(parser.value(port).toUInt()))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    // The fixture closes our standard input to stop us, even when it dies without cleaning up.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // The notifier fires for data as well as for end of file. Data is read and thrown away, since
    // leaving it unread would fire again at once; read() returning 0 at end of file, or -1 on
    // failure, ends the event loop.
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    std::printf("ready %u\n", unsigned(unit.port()));
    // Standard output is fully buffered when it is a pipe, so without the flush the fixture would
    // wait for the ready line.
    std::fflush(stdout);
    return app.exec();
}
