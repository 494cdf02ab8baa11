// A stand-in engine executable for release tests: a real ELF program of the
// build's own CPU. Tests copy it and write the version it reports into the
// slot below, so one build serves every release a test needs. The version
// "FAIL" fails every run; "FAIL-IN-PLACE" fails unless the program runs
// under a name ending in ".new" (where a new build is checked before it is
// installed); "HANG" never answers (it sleeps two minutes, so one a test
// leaks ends by itself). Any other command line is handed to the program named by
// TANDU_RELEASE_ENGINE_DELEGATE (an engine stand-in), with
// TANDU_RELEASE_ENGINE_VERSION telling which release runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Writable, so the compiler cannot fold the text into the code.
char versionSlot[64] = "TANDU-RELEASE-VERSION:0.0.0";

int main(int argc, char** argv) {
  const char* version = versionSlot + std::strlen("TANDU-RELEASE-VERSION:");
  if (std::strcmp(version, "FAIL") == 0) return 3;
  if (std::strcmp(version, "HANG") == 0) {
    sleep(120);
    return 5;
  }
  if (std::strcmp(version, "FAIL-IN-PLACE") == 0) {
    size_t n = std::strlen(argv[0]);
    if (n < 4 || std::strcmp(argv[0] + n - 4, ".new") != 0) return 4;
    version = "9.9.9";
  }
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::printf("Xray %s (Xray, Penetrates Everything.) Custom (test)\nA unified platform for anti-censorship.\n",
                version);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
    std::printf("Mihomo Meta %s linux test\n", version);
    return 0;
  }
  const char* delegate = std::getenv("TANDU_RELEASE_ENGINE_DELEGATE");
  if (!delegate) return 2;
  setenv("TANDU_RELEASE_ENGINE_VERSION", version, 1);
  argv[0] = const_cast<char*>(delegate);
  execv(delegate, argv);
  std::perror(delegate);
  return 127;
}
