#include "test_vectors.h"

#include <fstream>
#include <stdexcept>

namespace pinauth::test {

Bytes from_hex(const std::string &hex)
{
    if (hex.size() % 2)
        throw std::invalid_argument("odd hex length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string to_hex(ByteView bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

const std::map<std::string, Vector> &rfc9807_vectors()
{
    static const std::map<std::string, Vector> vectors = [] {
        std::ifstream in(PINAUTH_TEST_DATA_DIR "/rfc9807_ristretto255.txt");
        if (!in)
            throw std::runtime_error("vector file missing");
        std::map<std::string, Vector> all;
        Vector *current = nullptr;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            if (line.front() == '[') {
                current = &all[line.substr(1, line.size() - 2)];
                continue;
            }
            const auto colon = line.find(": ");
            if (!current || colon == std::string::npos)
                throw std::runtime_error("bad vector line: " + line);
            (*current)[line.substr(0, colon)] = from_hex(line.substr(colon + 2));
        }
        return all;
    }();
    return vectors;
}

} // namespace pinauth::test
