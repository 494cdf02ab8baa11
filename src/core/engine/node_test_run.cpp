#include "core/engine/node_test_run.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "base/http_client.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/system/logger.h"
#include "core/system/node_test_utils.h"

namespace korb {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReadyTick = 250ms;
// Enough for the line that says why (the last one, as both engines end) and
// the one or two before it that say where.
constexpr size_t kTailLines = 3;
constexpr size_t kTailBytes = 512;
// Shorter texts are words of the engine's own messages as often as they are
// a node's ("none", "tcp"); a credential that short protects nothing.
constexpr size_t kShortestSecret = 4;

// Keys of both engines' node entries whose values say what kind of thing
// the entry is, never where it is or how to get in.
constexpr std::string_view kKindKeys[] = {
    // clang-format off
    "tag", "name", "protocol", "type", "dialer-proxy", "network", "security", "encryption", "cipher", "method",
    "flow", "domainStrategy", "alpn", "fingerprint", "client-fingerprint", "packet-encoding", "headerType", "mode",
    // clang-format on
};

// Addresses that name no node but the engine's own listener, which its
// words about a port it could not take must keep.
constexpr std::string_view kLocalAddresses[] = {"127.0.0.1", "localhost", "0.0.0.0", "::1", "::"};

bool isKindKey(std::string_view key) { return std::ranges::find(kKindKeys, key) != std::end(kKindKeys); }

void collectSecrets(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!isKindKey(it.key())) collectSecrets(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collectSecrets(e, out);
  } else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (std::ranges::find(kLocalAddresses, text) == std::end(kLocalAddresses)) out.push_back(text);
  }
}

// s as Go's %q and JSON write it inside quotes, where that differs: what
// mihomo's log lines and Xray's JSON errors show of a value.
std::string quotedForm(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The output up to the line that says the listener failed, when one does:
// an engine that runs on goes on talking, and the tail must hold its reason.
std::string reasonPart(std::string output, std::string_view listenerFailed) {
  if (listenerFailed.empty()) return output;
  const size_t at = output.find(listenerFailed);
  if (at == std::string::npos) return output;
  output.resize(std::min(output.size(), output.find('\n', at)));
  return output;
}

Error withEngineWords(const Error& why, const std::string& tail) {
  if (tail.empty()) return why;
  return errorf("%v (内核输出: %s)", why, tail);
}

}  // namespace

NodeTestRun::~NodeTestRun() {
  stop(process_);
  ::unlink(configFile_.c_str());
}

Status NodeTestRun::waitListening(std::string_view listenerFailed, std::chrono::milliseconds timeout,
                                  const StopSignal* cancel) {
  if (!process_) return fail("测试内核未启动");
  const std::string addr = strf("127.0.0.1:%d", static_cast<int64_t>(port_));
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (cancel && cancel->stopped()) return fail("代理启动已取消");
    if (auto exited = process_->done().waitUntil(std::min(SteadyClock::now() + kReadyTick, deadline))) {
      endedEarly_ = true;
      if (!*exited) return *exited;
      return fail("进程在就绪前退出");
    }
    if (!listenerFailed.empty() && output_->String().find(listenerFailed) != std::string::npos) {
      endedEarly_ = true;
      return fail(strf("测试内核未能监听 %s", addr));
    }
    if (dialTCP(addr, 200ms)) return {};
    if (SteadyClock::now() >= deadline) return fail(strf("等待监听 %s 超时", addr));
  }
}

Result<std::unique_ptr<NodeTestRun>> startTestEngine(const Env& env, const TestEngineLaunch& launch,
                                                     std::chrono::milliseconds readyTimeout, const StopSignal* cancel) {
  auto failed = [](TestEngineStage stage, Error e) { return fail(std::move(e).withDetail(TestEngineFailure{stage})); };
  for (int attempt = 1;; ++attempt) {
    if (cancel && cancel->stopped()) return failed(TestEngineStage::Listen, Error("代理启动已取消"));
    const int port = allocateLocalTestPort(env);
    auto file = launch.writeConfig(port);
    if (!file) return failed(TestEngineStage::Write, file.error());
    auto run = std::make_unique<NodeTestRun>(std::move(*file), port);
    EngineCommand cmd = launch.command(run->configFile());
    cmd.output = run->output();
    auto started = startEngineProcess(env, std::move(cmd), launch.name);
    if (!started) return failed(TestEngineStage::Start, started.error());
    run->adopt(*started);

    auto ready = run->waitListening(launch.listenerFailed, readyTimeout, cancel);
    if (ready) return run;
    Error why = withEngineWords(
        ready.error(), engineOutputTail(reasonPart(run->output()->String(), launch.listenerFailed), launch.secrets));
    // The port can be taken between its choice and the engine's bind; an
    // engine that ended at once may well have found it so.
    if (attempt == 1 && run->endedEarly() && !(cancel && cancel->stopped())) {
      KLOG("[测试] 节点 %s 测试内核未能在端口 %d 上启动，换用新端口重试: %v", launch.nodeName,
           static_cast<int64_t>(port), why);
      continue;
    }
    return failed(TestEngineStage::Listen, std::move(why));
  }
}

std::string engineOutputTail(std::string_view output, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> lines;
  for (size_t end = output.size(); end > 0 && lines.size() < kTailLines;) {
    const size_t nl = output.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (auto line = trimASCIISpace(output.substr(start, end - start)); !line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::string text;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!text.empty()) text += " | ";
    text.append(*it);
  }

  std::vector<std::string> hidden;
  for (const auto& s : secrets) {
    if (s.size() < kShortestSecret) continue;
    hidden.push_back(s);
    if (std::string q = quotedForm(s); q != s) hidden.push_back(std::move(q));
  }
  // A longer text first, so that a secret inside another is not left
  // half shown.
  std::sort(hidden.begin(), hidden.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : hidden) replaceAll(text, s, "***");

  std::string out;
  appendWithoutControls(out, text);
  if (out.size() <= kTailBytes) return out;
  size_t from = out.size() - kTailBytes;
  while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
  return "…" + out.substr(from);
}

std::vector<std::string> nodeTestSecrets(const nlohmann::json& entries) {
  std::vector<std::string> out;
  collectSecrets(entries, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ExitProbe probeExitThrough(const std::string& proxy, std::chrono::seconds timeout,
                           const std::vector<std::string>& endpoints, const StopSignal* cancel) {
  HttpClientOptions opts;
  opts.proxy = proxy;
  opts.timeout = timeout;
  HttpClient client(opts);
  const auto begin = std::chrono::steady_clock::now();
  auto ip = fetchTestExitIP(client, endpoints, cancel);
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  return {std::move(ip), latency};
}

}  // namespace korb
