// Writes a large store as a data.json file, for runs of the real service
// (bench/api_wrk.sh, bench/apply_memory.sh):
//   large_store_file PATH                 the shared large store (large_store.h)
//   large_store_file PATH NODES in-use    NODES nodes, all of them in use
//                                         (engine_config_store.h)
#include <cstdio>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "engine_config_store.h"
#include "large_store.h"

int main(int argc, char** argv) {
  const bool inUse = argc == 4 && std::strcmp(argv[3], "in-use") == 0;
  if (argc != 2 && !inUse) {
    std::fprintf(stderr, "usage: %s DATA_JSON [NODES in-use]\n", argv[0]);
    return 2;
  }
  korb::Store store(argv[1], korb::systemClock());
  if (inUse) {
    korb::bench::fillStore(store, korb::bench::makeStore(std::stoi(argv[2])));
  } else {
    korb::bench::fillLargeStore(store);
  }
  if (auto saved = store.Save(); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}
