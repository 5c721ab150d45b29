// A group call's media through the stand-in media unit with its frames sealed against the same call
// with them in clear, alternately in one run: the CPU the members' process spends per member per
// second while every member hears and sees every other (test sources, ICE pinned to 127.0.0.1).
// The members share this process; the unit and the API server are processes of their own and are
// not measured. Each call is measured after its media flows and a warm-up.
// Usage: group_media_bench [runs] [cpu-seconds] [members, e.g. 2,3,4]
#include "cpu_measure.h"
#include "features/calls/group/sfu_group_media.h"
#include "features/calls/media/media_sources.h"
#include "settle.h"
#include "sfu_unit.h"
#include "stand_in_server.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <set>

namespace {

using namespace std::chrono_literals;
using calls::SfuGroupMedia;

struct GroupCall
{
    double cpuPerMember = -1; // CPU seconds per member per second
    double audioPerStream = -1; // frames each member decoded per remote stream per second
    double videoPerStream = -1;
    // At the unit, over every track of the call: frames that arrived without the sealed trailer,
    // and frames its side decoders made (it feeds them only what arrived so). A sealed call
    // must have none of either; a clear call has as many as it sent.
    long long unitFrames = -1;
    long long unitUnsealed = -1;
    long long unitDecoded = -1;
};

std::map<std::string, core::SecretBytes> epochKeys(const std::vector<SfuUnit::Seat> &seats)
{
    std::map<std::string, core::SecretBytes> keys;
    std::uint8_t fill = 1;
    for (const auto &seat : seats)
        keys.emplace(
            seat.accountId.toStdString(), core::SecretBytes(std::vector<std::uint8_t>(32, fill++)));
    return keys;
}

// Hands out the keys as the controller does, again to whoever does not yet see every other.
bool untilEveryoneSeesEveryone(const std::vector<std::shared_ptr<SfuGroupMedia>> &members,
    const std::vector<SfuUnit::Seat> &seats)
{
    return spinUntil(
        [&] {
            bool everyone = true;
            for (std::size_t i = 0; i < members.size(); ++i) {
                bool sees = true;
                for (std::size_t j = 0; j < seats.size(); ++j)
                    sees = sees
                        && (i == j || members[i]->remoteVideo(seats[j].accountId.toStdString()));
                if (!sees && members[i]->connected())
                    settle(members[i]->configureKeys(epochKeys(seats), 0), 15s);
                everyone = everyone && sees;
            }
            return everyone;
        },
        40s);
}

void countAtTheUnit(SfuUnit &unit, const std::vector<SfuUnit::Seat> &seats, GroupCall &call)
{
    std::set<QString> identities;
    for (const auto &seat : seats)
        identities.insert(seat.accountId);
    call.unitFrames = call.unitUnsealed = call.unitDecoded = 0;
    for (const auto &session : unit.stats().value("sessions").toArray()) {
        if (!identities.contains(session.toObject().value("identity").toString()))
            continue;
        for (const auto &track : session.toObject().value("tracks").toArray()) {
            call.unitFrames += track.toObject().value("frames").toInteger();
            call.unitUnsealed += track.toObject().value("unsealed").toInteger();
            call.unitDecoded += track.toObject().value("decoded").toInteger();
        }
    }
}

GroupCall runGroupCall(
    StandInServer &server, SfuUnit &unit, int size, bool sealed, double measureSeconds)
{
    GroupCall result;
    const auto seats = SfuUnit::seat(server, size);
    std::vector<std::shared_ptr<SfuGroupMedia>> members;
    for (const auto &seat : seats) {
        auto opened = sealed ? settle(SfuGroupMedia::open(true, {}, {}), 10s)
                             : settle(SfuGroupMedia::openInClearForBenchmark(true, {}), 10s);
        if (!opened.succeeded())
            break;
        members.push_back(*opened.value);
        calls::SfuTicket ticket;
        ticket.url = seat.url.toStdString();
        ticket.token = seat.token.toStdString();
        ticket.room = seat.room.toStdString();
        if (!settle(members.back()->initialize(ticket, seat.accountId.toStdString()), 15s)
                 .succeeded())
            break;
    }
    if (members.size() == seats.size() && untilEveryoneSeesEveryone(members, seats)) {
        cpuPerSecond(1.0); // warm-up: the first key frames, the jitter buffers filling
        std::vector<long long> audio, video;
        for (const auto &member : members) {
            audio.push_back(member->decodedAudioFrames());
            video.push_back(member->decodedVideoFrames());
        }
        const double cpu = cpuPerSecond(measureSeconds) / size;
        double audioFrames = 0, videoFrames = 0;
        bool stalled = false;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const auto heard = members[i]->decodedAudioFrames() - audio[i];
            const auto seen = members[i]->decodedVideoFrames() - video[i];
            // A member that stopped decoding costs less and would flatter its side.
            stalled = stalled || double(std::min(heard, seen)) < (size - 1) * measureSeconds;
            audioFrames += double(heard);
            videoFrames += double(seen);
        }
        result.cpuPerMember = stalled ? -1 : cpu;
        const double streams = double(size) * (size - 1) * measureSeconds;
        result.audioPerStream = audioFrames / streams;
        result.videoPerStream = videoFrames / streams;
        countAtTheUnit(unit, seats, result);
    }
    for (const auto &member : members)
        settle(member->close(), 10s);
    return result;
}

std::vector<int> sizesFrom(const char *list)
{
    std::vector<int> sizes;
    for (const auto &part : QString::fromLatin1(list).split(',', Qt::SkipEmptyParts))
        if (const int size = part.toInt(); size >= 2 && size <= 8 && sizes.size() < 8)
            sizes.push_back(size);
    return sizes;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::clamp(atoi(argv[1]), 1, 50) : 5;
    const double measure = argc > 2 ? std::clamp(atof(argv[2]), 0.5, 60.0) : 3.0;
    const auto sizes = sizesFrom(argc > 3 ? argv[3] : "2,3,4");
    if (!SfuUnit::available() || sizes.empty()) {
        std::fprintf(stderr, "the stand-in unit is not built, or no member count in 2..8\n");
        return 1;
    }
    calls::MediaSources::setForTests(calls::MediaSources {true, {"127.0.0.1"}});
    StandInServer server;
    SfuUnit unit(server);

    bool complete = true;
    bool leaked = false;
    std::vector<std::string> summary;
    for (const int size : sizes) {
        std::vector<double> sealedCpu, clearCpu, ratios;
        for (int i = 0; i < runs; ++i) {
            // Every other run the clear call goes first, so that drift weighs on both alike.
            GroupCall sealed, clear;
            if (i % 2 == 0) {
                sealed = runGroupCall(server, unit, size, true, measure);
                clear = runGroupCall(server, unit, size, false, measure);
            } else {
                clear = runGroupCall(server, unit, size, false, measure);
                sealed = runGroupCall(server, unit, size, true, measure);
            }
            std::printf("%d members, run %d: CPU per member sealed %.3f s/s, clear %.3f s/s; "
                        "decoded per stream sealed %.0f audio %.1f video /s, clear %.0f audio %.1f "
                        "video /s; at the unit, of %lld sealed frames %lld unsealed and %lld "
                        "decoded, of %lld clear frames %lld unsealed and %lld decoded\n",
                size, i + 1, sealed.cpuPerMember, clear.cpuPerMember, sealed.audioPerStream,
                sealed.videoPerStream, clear.audioPerStream, clear.videoPerStream,
                sealed.unitFrames, sealed.unitUnsealed, sealed.unitDecoded, clear.unitFrames,
                clear.unitUnsealed, clear.unitDecoded);
            // A sealed frame the unit can decode, or one that reached it without its seal, fails
            // the run; so does a clear call the check would not have caught.
            if ((sealed.unitFrames >= 0 && (sealed.unitUnsealed != 0 || sealed.unitDecoded != 0))
                || (clear.unitFrames >= 0 && clear.unitDecoded <= 0)) {
                std::printf("the unit's check failed: %lld sealed-call frames unsealed, %lld "
                            "decoded; %lld clear-call frames decoded\n",
                    sealed.unitUnsealed, sealed.unitDecoded, clear.unitDecoded);
                leaked = true;
            }
            std::fflush(stdout);
            sealedCpu.push_back(sealed.cpuPerMember);
            clearCpu.push_back(clear.cpuPerMember);
            // Neighbours in time share the machine's load, so their ratio drifts less.
            ratios.push_back(sealed.cpuPerMember > 0 && clear.cpuPerMember > 0
                    ? sealed.cpuPerMember / clear.cpuPerMember
                    : -1.0);
        }
        const double s = median(sealedCpu), c = median(clearCpu);
        complete = complete && s > 0 && c > 0;
        char line[240];
        std::snprintf(line, sizeof line,
            "%d members: median CPU per member sealed %.3f s/s, clear %.3f s/s, ratio %.3f "
            "(median of the runs' ratios %.3f)",
            size, s, c, c > 0 ? s / c : -1.0, median(ratios));
        summary.emplace_back(line);
    }
    std::printf("median of %d runs of %.1f s each, CPU seconds of the members' process per member "
                "per second:\n",
        runs, measure);
    for (const auto &line : summary)
        std::printf("%s\n", line.c_str());
    calls::MediaSources::setForTests(std::nullopt);
    return complete && !leaked ? 0 : 1;
}
