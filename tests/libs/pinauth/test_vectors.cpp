/*
 * Parses the vector file on the first call and keeps the result in a function-local static, so
 * later callers share one read-only map. A missing file or a malformed line throws, so tests
 * cannot quietly run on fewer vectors.
 */
#include "test_vectors.h"

#include <fstream>

namespace pinauth::test {

const std::map<std::string, Vector> &rfc9807_vectors()
{
    static const std::map<std::string, Vector> vectors = [] {
        std::ifstream in(PINAUTH_TEST_DATA_DIR "/rfc9807_ristretto255.txt");
        if (!in)
            throw std::runtime_error("vector file missing");
        std::map<std::string, Vector> all;
        // Points into the map; std::map never moves its nodes, so it stays valid while further
        // vectors are added.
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
