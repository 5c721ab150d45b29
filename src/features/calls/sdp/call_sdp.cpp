#include "features/calls/sdp/call_sdp.h"

#include "features/calls/domain/call_failure.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <utility>
#include <vector>

namespace calls {

namespace {

using Lines = std::vector<std::string>;

const std::regex kRtpmap(R"(^a=rtpmap:(\d+) ([^/\s]+)/)");
const std::regex kPayloadLine(R"(^a=(?:rtpmap|fmtp|rtcp-fb):(\d+)[ \s])");
const std::regex kRelatedAddress(R"( raddr \S+ rport \d+)");

const std::pair<const char *, const char *> kOpusParameters[] = {
    {"cbr", "1"},
    {"usedtx", "0"},
    {"maxaveragebitrate", "32000"},
    {"useinbandfec", "1"},
};

bool startsWith(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// Lines end at LF with an optional CR before it.
Lines splitLines(std::string_view text)
{
    Lines lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::vector<std::string> fields(std::string_view line)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < line.size()) {
        const auto end = line.find(' ', start);
        const auto piece = line.substr(start, end == line.npos ? line.npos : end - start);
        if (!piece.empty())
            out.emplace_back(piece);
        if (end == line.npos)
            break;
        start = end + 1;
    }
    return out;
}

std::optional<std::string> payloadType(const std::string &line)
{
    std::smatch match;
    if (std::regex_search(line, match, kPayloadLine))
        return match[1].str();
    return std::nullopt;
}

// Key order kept from the first sight, value from the last; pieces without '=' are skipped.
using Parameters = std::vector<std::pair<std::string, std::string>>;

Parameters parseParameters(std::string_view text)
{
    Parameters out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(';', start);
        const auto piece = text.substr(start, end == text.npos ? text.npos : end - start);
        if (const auto eq = piece.find('='); eq != piece.npos) {
            auto key = trim(piece.substr(0, eq));
            auto value = trim(piece.substr(eq + 1));
            const auto found = std::find_if(
                out.begin(), out.end(), [&](const auto &entry) { return entry.first == key; });
            if (found != out.end())
                found->second = std::move(value);
            else
                out.emplace_back(std::move(key), std::move(value));
        }
        if (end == text.npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string opusFormatLine(const std::string &payload, Parameters parameters)
{
    for (const auto &[key, value] : kOpusParameters) {
        // Named apart: clang 14 cannot capture a structured binding.
        const auto &name = key;
        const auto found = std::find_if(parameters.begin(), parameters.end(),
            [&](const auto &entry) { return entry.first == name; });
        if (found != parameters.end())
            found->second = value;
        else
            parameters.emplace_back(key, value);
    }
    std::string line = "a=fmtp:" + payload + " ";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i)
            line += ';';
        line += parameters[i].first + "=" + parameters[i].second;
    }
    return line;
}

// Calls `visit(line, inAudio)` for every line; the audio flag changes at each "m=" line.
template <class Visit> void walkSections(const Lines &lines, Visit visit)
{
    bool inAudio = false;
    for (const auto &line : lines) {
        if (startsWith(line, "m="))
            inAudio = startsWith(line, "m=audio ");
        visit(line, inAudio);
    }
}

} // namespace

std::string CallSdp::harden(std::string_view sdp, bool relayOnly)
{
    Lines lines = splitLines(sdp);
    std::erase_if(lines, [](const std::string &line) { return line.empty(); });

    std::set<std::string> opus;
    std::set<std::string> allowed;
    std::set<std::string> formatted;
    walkSections(lines, [&](const std::string &line, bool inAudio) {
        std::smatch match;
        if (!inAudio || !std::regex_search(line, match, kRtpmap))
            return;
        const auto codec = lower(match[2].str());
        if (codec == "opus")
            opus.insert(match[1].str());
        if (codec == "opus" || codec == "telephone-event")
            allowed.insert(match[1].str());
    });
    walkSections(lines, [&](const std::string &line, bool inAudio) {
        if (inAudio && startsWith(line, "a=fmtp:")) {
            const auto rest = line.substr(7);
            formatted.insert(rest.substr(0, rest.find(' ')));
        }
    });

    Lines out;
    walkSections(lines, [&](const std::string &line, bool inAudio) {
        if (startsWith(line, "a=candidate:")) {
            if (!relayOnly)
                out.push_back(line);
            else if (line.find(" typ relay") != std::string::npos)
                out.push_back(std::regex_replace(line, kRelatedAddress, " raddr 0.0.0.0 rport 0"));
            return;
        }
        if (startsWith(line, "m=audio ")) {
            const auto parts = fields(line);
            std::string kept;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i >= 3 && !allowed.contains(parts[i]))
                    continue;
                if (!kept.empty())
                    kept += ' ';
                kept += parts[i];
            }
            out.push_back(kept);
            return;
        }
        const auto payload = payloadType(line);
        if (inAudio && payload && !allowed.contains(*payload))
            return;
        if (inAudio && payload && opus.contains(*payload) && startsWith(line, "a=fmtp:")) {
            const auto parameters = line.substr(7 + payload->size() + 1);
            out.push_back(opusFormatLine(*payload, parseParameters(parameters)));
            return;
        }
        out.push_back(line);
        if (inAudio && payload && startsWith(line, "a=rtpmap:") && opus.contains(*payload)
            && !formatted.contains(*payload))
            out.push_back(opusFormatLine(*payload, {}));
    });

    std::string text;
    for (const auto &line : out)
        text += line + "\r\n";
    if (out.empty())
        text = "\r\n";
    return text;
}

void CallSdp::check(std::string_view sdp, bool relayOnly)
{
    const Lines lines = splitLines(sdp);

    bool sessionFingerprint = false;
    bool anySection = false;
    bool fingerprintsHold = true;
    std::optional<bool> sectionActive; // the current section, once one has begun
    bool sectionFingerprint = false;
    const auto closeSection = [&] {
        if (sectionActive && *sectionActive && !sectionFingerprint && !sessionFingerprint)
            fingerprintsHold = false;
    };
    for (const auto &line : lines) {
        if (startsWith(line, "m=")) {
            closeSection();
            anySection = true;
            const auto parts = fields(line);
            sectionActive = parts.size() >= 2 && parts[1] != "0";
            sectionFingerprint = false;
        } else if (startsWith(line, "a=fingerprint:")) {
            (sectionActive ? sectionFingerprint : sessionFingerprint) = true;
        }
    }
    closeSection();
    if (!anySection || !fingerprintsHold)
        throw CallFailure("В параметрах звонка нет отпечатка шифрования.");

    if (std::none_of(lines.begin(), lines.end(),
            [](const std::string &line) { return startsWith(line, "m=audio "); }))
        throw CallFailure("В параметрах звонка нет звука.");

    bool opus = false;
    walkSections(lines, [&](const std::string &line, bool inAudio) {
        std::smatch match;
        if (inAudio && std::regex_search(line, match, kRtpmap) && lower(match[2].str()) == "opus")
            opus = true;
    });
    if (!opus)
        throw CallFailure("Собеседник не поддерживает кодек звонка.");

    if (relayOnly && std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
            return startsWith(line, "a=candidate:") && line.find(" typ relay") == std::string::npos;
        }))
        throw CallFailure("Собеседник предложил прямое соединение.");
}

bool CallSdp::hasVideo(std::string_view sdp)
{
    const auto lines = splitLines(sdp);
    return std::any_of(lines.begin(), lines.end(),
        [](const std::string &line) { return startsWith(line, "m=video "); });
}

} // namespace calls
