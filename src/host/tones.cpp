// Writes the call tones and the notification sounds as short 16-bit mono WAV files:
// `tones <output folder>`. Made at build time so that no binary sound file lives in the source
// tree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Beep
{
    double hertz; // 0: silence
    double seconds;
};

struct Tone
{
    const char *name;
    std::vector<Beep> beeps;
    double gain = 0.35;
};

constexpr int kRate = 22050;

void put(std::vector<std::uint8_t> &out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

std::vector<std::uint8_t> wave(const std::vector<Beep> &beeps, double gain)
{
    std::vector<std::int16_t> samples;
    for (const Beep &beep : beeps) {
        const int count = int(beep.seconds * kRate);
        for (int i = 0; i < count; ++i) {
            // A short fade at both ends keeps the tone free of clicks.
            const double edge = std::min({1.0, i / 200.0, double(count - i) / 200.0});
            const double value
                = beep.hertz > 0 ? std::sin(2 * M_PI * beep.hertz * i / kRate) * gain * edge : 0.0;
            samples.push_back(std::int16_t(value * 32767));
        }
    }
    std::vector<std::uint8_t> out;
    const std::uint32_t data = std::uint32_t(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put(out, 36 + data, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(out, 16, 4);
    put(out, 1, 2); // PCM
    put(out, 1, 2); // mono
    put(out, kRate, 4);
    put(out, kRate * 2, 4);
    put(out, 2, 2);
    put(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(out, data, 4);
    for (const std::int16_t s : samples)
        put(out, std::uint16_t(s), 2);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tones <output folder>\n");
        return 2;
    }
    const std::vector<Tone> tones = {
        {"incoming", {{880, 0.4}, {0, 0.2}, {880, 0.4}, {0, 1.4}}},
        {"ringback", {{440, 1.0}, {0, 2.0}}},
        {"reconnecting", {{660, 0.15}, {0, 0.85}}},
        {"connected", {{660, 0.12}, {880, 0.12}}},
        {"busy", {{480, 0.3}, {0, 0.3}, {480, 0.3}, {0, 0.3}, {480, 0.3}}},
        {"failed", {{520, 0.2}, {390, 0.35}}},
        {"ended", {{660, 0.12}, {440, 0.2}}},
        {"mic_on", {{990, 0.08}}},
        {"mic_off", {{740, 0.08}}},
        {"video_on", {{1180, 0.08}}},
        {"video_off", {{880, 0.08}}},
        // Notification sounds, one per choice of the sound setting ("silent" has none).
        {"notification_calm", {{523, 0.18}, {659, 0.3}}, 0.2},
        {"notification_classic", {{988, 0.1}, {0, 0.05}, {1319, 0.25}}},
        {"notification_loud", {{1047, 0.12}, {0, 0.06}, {1047, 0.12}, {0, 0.06}, {1397, 0.3}}, 0.6},
    };
    for (const Tone &tone : tones) {
        const std::string path = std::string(argv[1]) + "/" + tone.name + ".wav";
        const auto bytes = wave(tone.beeps, tone.gain);
        FILE *file = std::fopen(path.c_str(), "wb");
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            std::fprintf(stderr, "tones: cannot write %s\n", path.c_str());
            return 1;
        }
        std::fclose(file);
    }
    return 0;
}
