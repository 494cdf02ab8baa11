// Writes the shared large store as a data.json file, for load tests of the
// real service (bench/api_wrk.sh): large_store_file PATH
#include <cstdio>

#include "base/clock.h"
#include "large_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_JSON\n", argv[0]);
    return 2;
  }
  korb::Store store(argv[1], korb::systemClock());
  korb::bench::fillLargeStore(store);
  if (auto saved = store.Save(); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}
