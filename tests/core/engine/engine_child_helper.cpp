// Helper programs for the engine launcher tests, started as this very test
// binary with TANDU_ENGINE_TEST_HELPER set. They take over before the test
// runner starts:
//   listen:PORT:DELAY_MS  a tiny TCP server on 127.0.0.1:PORT after a delay
//   spawn                 starts "sleep 60" as an engine, prints its PID and waits
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/engine/engine_process.h"
#include "core/engine/engine_test_support.h"

namespace korb::testing {

namespace {

[[noreturn]] void listenHelper(int port, int delayMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) _exit(4);
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}

[[noreturn]] void spawnHelper() {
  auto p = startEngineProcess(*Env::process(), {"/bin/sleep", {"60"}, {}, nullptr}, "Helper");
  if (!p) _exit(5);
  std::printf("engine-pid %d\n", static_cast<int>((*p)->pid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

const bool kHelperRan = [] {
  const char* mode = std::getenv("TANDU_ENGINE_TEST_HELPER");
  if (!mode) return false;
  std::string m = mode;
  if (m.starts_with("listen:")) {
    size_t second = m.find(':', 7);
    listenHelper(std::atoi(m.substr(7, second - 7).c_str()), std::atoi(m.substr(second + 1).c_str()));
  }
  if (m == "spawn") spawnHelper();
  _exit(3);
}();

}  // namespace

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace korb::testing
