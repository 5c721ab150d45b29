// A call's media against a bare webrtcbin pair, alternately in one run, through the same coturn
// and with the same test sources, ICE pinned to 127.0.0.1: the time from accepting (the callee
// applies the offer) until both ends decoded audio, and the CPU one running call costs.
// Usage: call_media_bench [runs] [cpu-seconds]
#include "bare_webrtc_pair.h"
#include "cpu_measure.h"
#include "features/calls/media/media_sources.h"
#include "features/calls/media/webrtc_media.h"
#include "features/calls/media/webrtcbin_servers.h"
#include "settle.h"
#include "turn_relay.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

BareCall runVeskCall(const std::vector<calls::IceServerConfig> &servers, double measureSeconds)
{
    BareCall result;
    const calls::CallAudioDevices devices;
    auto caller = settle(calls::WebRtcMedia::open(servers, true, devices, {}, true));
    auto callee = settle(calls::WebRtcMedia::open(servers, true, devices, {}, true));
    if (!caller.succeeded() || !callee.succeeded())
        return result;
    auto &a = **caller.value;
    auto &b = **callee.value;
    const auto offer = settle(a.createOffer());
    if (offer.succeeded()) {
        QElapsedTimer accepted;
        accepted.start();
        const auto answer = settle(b.answer(*offer.value));
        if (answer.succeeded() && settle(a.applyAnswer(*answer.value)).succeeded()
            && spinUntil(
                [&] { return a.decodedAudioFrames() > 0 && b.decodedAudioFrames() > 0; }, 10s)) {
            result.acceptToAudioMs = double(accepted.nsecsElapsed()) / 1e6;
            result.cpuPercent = 100.0 * cpuPerSecond(measureSeconds);
        }
    }
    settle(a.close(), 5s);
    settle(b.close(), 5s);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::clamp(atoi(argv[1]), 1, 50) : 5;
    const double measure = argc > 2 ? std::clamp(atof(argv[2]), 0.5, 60.0) : 3.0;
    if (!TurnRelay::available()) {
        std::fprintf(stderr, "coturn is not installed\n");
        return 1;
    }
    TurnRelay relay;
    calls::MediaSources::setForTests(calls::MediaSources {true, {"127.0.0.1"}});
    const auto username = QString::number(QDateTime::currentSecsSinceEpoch() + 3600) + ":bench";
    const std::vector<calls::IceServerConfig> servers {{{relay.url().toStdString()},
        username.toStdString(), TurnRelay::credentialFor(relay.secret(), username).toStdString()}};
    const auto turnUri = calls::webRtcBinServers(servers).turn.at(0);

    std::vector<double> veskMs, bareMs, veskCpu, bareCpu;
    for (int i = 0; i < runs; ++i) {
        const auto vesk = runVeskCall(servers, measure);
        const auto bare = runBareCall(turnUri, measure);
        std::printf("run %d: accept->audio vesk %.0f ms, bare %.0f ms; cpu vesk %.1f %%, bare "
                    "%.1f %%\n",
            i + 1, vesk.acceptToAudioMs, bare.acceptToAudioMs, vesk.cpuPercent, bare.cpuPercent);
        std::fflush(stdout);
        veskMs.push_back(vesk.acceptToAudioMs);
        bareMs.push_back(bare.acceptToAudioMs);
        veskCpu.push_back(vesk.cpuPercent);
        bareCpu.push_back(bare.cpuPercent);
    }
    const double vMs = median(veskMs), bMs = median(bareMs);
    const double vCpu = median(veskCpu), bCpu = median(bareCpu);
    std::printf("median accept->first decoded audio: vesk %.0f ms, bare %.0f ms, ratio %.2f\n", vMs,
        bMs, bMs > 0 ? vMs / bMs : -1.0);
    std::printf("median CPU per call (one core): vesk %.1f %%, bare %.1f %%, ratio %.2f\n", vCpu,
        bCpu, bCpu > 0 ? vCpu / bCpu : -1.0);
    return vMs < 0 || bMs < 0 ? 1 : 0;
}
