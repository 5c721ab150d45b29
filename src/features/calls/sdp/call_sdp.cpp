/*
 * Rewrites and validates session descriptions as lists of text lines. harden first collects the
 * payload numbers of Opus and telephone events from the audio sections, then emits the lines again
 * without other audio payloads, with fixed Opus parameters and, in relay mode, with relay
 * candidates alone. check changes nothing and throws a CallFailure at the first rule that does not
 * hold. Both refuse oversized input before splitting it, and both use walkSections to tell audio
 * lines from the rest.
 */
#include "features/calls/sdp/call_sdp.h"

#include "features/calls/domain/call_failure.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace calls {

namespace {

using Lines = std::vector<std::string>;

const char *const kOversized = "Параметры звонка повреждены.";

// These values win over whatever a description asks for; keys it lacks are appended in this order.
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

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the run of characters from `at` on that `take` accepts.
template <class Take> std::size_t run(std::string_view text, std::size_t at, Take take)
{
    // A start at or past the end yields 0, so callers may scan first and check bounds afterwards.
    std::size_t end = at;
    while (end < text.size() && take(text[end]))
        ++end;
    return end - at;
}

// Pieces are matched by plain scanning: a backtracking matcher recurses once per character and a
// single long line would overflow the stack.
struct Rtpmap
{
    std::string payload;
    std::string codec;
};

// "a=rtpmap:" digits, one blank, a codec name up to "/".
std::optional<Rtpmap> rtpmap(std::string_view line)
{
    constexpr std::string_view prefix = "a=rtpmap:";
    if (!startsWith(line, prefix))
        return std::nullopt;
    // From "a=rtpmap:111 opus/48000/2" this takes payload "111" and codec "opus"; without the "/"
    // the line is no match. Each bound is tested before the character at it is read.
    const auto digits = run(line, prefix.size(), isDigit);
    auto at = prefix.size() + digits;
    if (digits == 0 || at >= line.size() || line[at] != ' ')
        return std::nullopt;
    ++at;
    const auto name = run(line, at, [](char c) { return c != '/' && !isSpace(c); });
    if (name == 0 || at + name >= line.size() || line[at + name] != '/')
        return std::nullopt;
    return Rtpmap {
        std::string(line.substr(prefix.size(), digits)), std::string(line.substr(at, name))};
}

// The payload type of an rtpmap, fmtp or rtcp-fb line: its digits, then white space.
std::optional<std::string> payloadType(std::string_view line)
{
    for (const std::string_view prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        if (!startsWith(line, prefix))
            continue;
        const auto digits = run(line, prefix.size(), isDigit);
        const auto end = prefix.size() + digits;
        if (digits > 0 && end < line.size() && isSpace(line[end]))
            return std::string(line.substr(prefix.size(), digits));
        // The prefixes exclude one another, so a bad number ends the search. "a=rtcp-fb:* nack"
        // has no digits and yields nothing, which makes harden keep it.
        return std::nullopt;
    }
    return std::nullopt;
}

// Every " raddr <address> rport <port>" written as " raddr 0.0.0.0 rport 0".
std::string hideRelatedAddress(std::string_view line)
{
    constexpr std::string_view raddr = " raddr ";
    constexpr std::string_view rport = " rport ";
    std::string out;
    std::size_t copied = 0;
    for (auto at = line.find(raddr); at != line.npos; at = line.find(raddr, at + 1)) {
        const auto address = run(line, at + raddr.size(), [](char c) { return !isSpace(c); });
        const auto portAt = at + raddr.size() + address + rport.size();
        // A match needs a non-empty address directly followed by " rport " and digits; anything
        // else is left as it stands and the search goes on behind it.
        if (address == 0 || line.substr(portAt - rport.size(), rport.size()) != rport)
            continue;
        const auto port = run(line, portAt, isDigit);
        if (port == 0)
            continue;
        out.append(line.substr(copied, at - copied));
        out += " raddr 0.0.0.0 rport 0";
        copied = portAt + port;
        // The loop resumes at at + 1, so stepping back one lets the next search begin exactly
        // where copying stopped.
        at = copied - 1;
    }
    out.append(line.substr(copied));
    return out;
}

// Refuses a description longer than any real one, or with a longer line, before it is parsed.
void requireBounded(std::string_view sdp)
{
    if (sdp.size() > CallSdp::kMaxSize)
        throw CallFailure(kOversized);
    for (std::size_t start = 0; start < sdp.size();) {
        // Without a further LF, min turns npos into the end of the text. The length leaves out the
        // LF but counts a CR, and a line of exactly kMaxLine passes.
        const auto end = std::min(sdp.find('\n', start), sdp.size());
        if (end - start > CallSdp::kMaxLine)
            throw CallFailure(kOversized);
        start = end + 1;
    }
}

// Lines end at LF with an optional CR before it.
Lines splitLines(std::string_view text)
{
    Lines lines;
    std::size_t start = 0;
    // The <= lets text that ends in LF give a last empty line, and empty text one empty line;
    // harden drops these before it works on the list.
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
            // Trimming makes the key after a "; " equal the bare name; otherwise opusFormatLine
            // would not find it and would append a second entry.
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

// Payload 111 with "minptime=10; useinbandfec=0" gives "a=fmtp:111
// minptime=10;useinbandfec=1;cbr=1;usedtx=0;maxaveragebitrate=32000": keys already present change
// in place, missing ones follow.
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
        // Set before the visit, so an "m=" line is already seen with its own section's flag.
        if (startsWith(line, "m="))
            inAudio = startsWith(line, "m=audio ");
        visit(line, inAudio);
    }
}

} // namespace

std::string CallSdp::harden(std::string_view sdp, bool relayOnly)
{
    requireBounded(sdp);
    Lines lines = splitLines(sdp);
    std::erase_if(lines, [](const std::string &line) { return line.empty(); });

    // The "m=audio " line comes before the rtpmap lines that explain its numbers, so these sets
    // must be complete before anything is written. They span all audio sections of the
    // description.
    std::set<std::string> opus;
    std::set<std::string> allowed;
    std::set<std::string> formatted;
    walkSections(lines, [&](const std::string &line, bool inAudio) {
        const auto map = inAudio ? rtpmap(line) : std::nullopt;
        if (!map)
            return;
        const auto codec = lower(map->codec);
        if (codec == "opus")
            opus.insert(map->payload);
        if (codec == "opus" || codec == "telephone-event")
            allowed.insert(map->payload);
    });
    walkSections(lines, [&](const std::string &line, bool inAudio) {
        if (inAudio && startsWith(line, "a=fmtp:")) {
            const auto rest = line.substr(7);
            formatted.insert(rest.substr(0, rest.find(' ')));
        }
    });

    Lines out;
    walkSections(lines, [&](const std::string &line, bool inAudio) {
        // Candidates are settled before the payload rules and in every section, audio or not.
        if (startsWith(line, "a=candidate:")) {
            if (!relayOnly)
                out.push_back(line);
            else if (line.find(" typ relay") != std::string::npos)
                out.push_back(hideRelatedAddress(line));
            return;
        }
        if (startsWith(line, "m=audio ")) {
            const auto parts = fields(line);
            std::string kept;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                // The first three fields, up to the protocol, stay; the payload numbers behind
                // them are filtered. With 111 as Opus and 110 as telephone events, "m=audio 9
                // UDP/TLS/RTP/SAVPF 111 0 110" ends in "111 110".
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
        // Removes the rtpmap, fmtp and rtcp-fb lines of payloads dropped from the "m=audio " line;
        // left in, they would describe numbers no longer offered.
        if (inAudio && payload && !allowed.contains(*payload))
            return;
        if (inAudio && payload && opus.contains(*payload) && startsWith(line, "a=fmtp:")) {
            // Skips "a=fmtp:", the number and one white space character, which payloadType has
            // found to be there, so substr cannot start past the end.
            const auto parameters = line.substr(7 + payload->size() + 1);
            out.push_back(opusFormatLine(*payload, parseParameters(parameters)));
            return;
        }
        out.push_back(line);
        // An Opus payload missing from formatted gets its fmtp line right behind the rtpmap, so
        // the fixed parameters apply even when the description gave none.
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
    requireBounded(sdp);
    const Lines lines = splitLines(sdp);

    bool sessionFingerprint = false;
    bool anySection = false;
    bool fingerprintsHold = true;
    std::optional<bool> sectionActive; // the current section, once one has begun
    bool sectionFingerprint = false;
    const auto closeSection = [&] {
        // A section passes with its own fingerprint, with one at session level, or when inactive.
        // Before the first "m=" line sectionActive is empty and nothing is judged.
        if (sectionActive && *sectionActive && !sectionFingerprint && !sessionFingerprint)
            fingerprintsHold = false;
    };
    for (const auto &line : lines) {
        if (startsWith(line, "m=")) {
            // The previous section is judged before its flags are overwritten; the last one has no
            // successor, hence the call after the loop.
            closeSection();
            anySection = true;
            const auto parts = fields(line);
            // Port 0 marks a section as switched off, so "m=video 0 ..." needs no fingerprint.
            sectionActive = parts.size() >= 2 && parts[1] != "0";
            sectionFingerprint = false;
        } else if (startsWith(line, "a=fingerprint:")) {
            (sectionActive ? sectionFingerprint : sessionFingerprint) = true;
        }
    }
    closeSection();
    // Sections are tracked apart from fingerprints, since a text without any section would leave
    // fingerprintsHold true.
    if (!anySection || !fingerprintsHold)
        throw CallFailure("В параметрах звонка нет отпечатка шифрования.");

    if (std::none_of(lines.begin(), lines.end(),
            [](const std::string &line) { return startsWith(line, "m=audio "); }))
        throw CallFailure("В параметрах звонка нет звука.");

    bool opus = false;
    walkSections(lines, [&](const std::string &line, bool inAudio) {
        if (const auto map = inAudio ? rtpmap(line) : std::nullopt;
            map && lower(map->codec) == "opus")
            opus = true;
    });
    if (!opus)
        throw CallFailure("Собеседник не поддерживает кодек звонка.");

    // Refuses where harden would filter: one candidate without " typ relay" fails the whole
    // description. Run on text already hardened for relays, this rule would find nothing left to
    // refuse.
    if (relayOnly && std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
            return startsWith(line, "a=candidate:") && line.find(" typ relay") == std::string::npos;
        }))
        throw CallFailure("Собеседник предложил прямое соединение.");
}

bool CallSdp::hasVideo(std::string_view sdp)
{
    // Reads the section lines alone, so a video section counts whatever its port.
    const auto lines = splitLines(sdp);
    return std::any_of(lines.begin(), lines.end(),
        [](const std::string &line) { return startsWith(line, "m=video "); });
}

} // namespace calls
