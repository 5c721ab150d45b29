// The ML-KEM rows: our lattice core (768 as the post-quantum ratchet runs it, encapsulation in
// its two halves; 1024 on the same core) against PQClean's portable C in this process.
#pragma once

#include "measure.h"

#include <sigproto/rng.h>

void add_kem_measures(std::vector<Measure> &measures, int count, sigproto::Rng &rng);
