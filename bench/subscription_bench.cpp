// Subscriptions at the sizes big providers serve: parsing a base64 body of
// 1,000, 10,000 and 20,000 share links (about 300 bytes of body per link;
// the last is over the bound of one source and refused after counting),
// and expanding five sources of 200, 2,000 and 4,000 usable nodes each into
// runtime exits for five device groups. Reports the time and the peak heap
// one call holds (every allocation of this program is counted), for the
// parse also against the body's size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/strf.h"
#include "heap_counter.h"
#include "subscriptions/subscription_content.h"
#include "subscriptions/subscription_expand.h"

namespace {

using namespace korb;
using namespace korb::bench;

// A REALITY vless link with a Chinese name, as such subscriptions carry.
std::string link(int i) {
  return strf(
      "vless://%08x-2a6b-4c2e-9d1f-3b5e7a9c1d2f@node-%d.hk.example-provider.com:443?encryption=none&flow=xtls-rprx-"
      "vision&security=reality&sni=www.example.com&fp=chrome&pbk=Q8mZL3v9nT2kX7pR4sW1yB6cF0hJ5dG8aE2uN9iK3oM&sid="
      "%08x&type=tcp#%%E9%%A6%%99%%E6%%B8%%AF%%20%d",
      i, i, i * 7919, i);
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string body(int links) {
  std::string text;
  for (int i = 0; i < links; ++i) text += link(i) + "\n";
  return base64(text);
}

void BM_ParseSubscription(benchmark::State& state) {
  const std::string text = body(static_cast<int>(state.range(0)));
  size_t nodes = 0;
  const int64_t peak = peakHeapPerCall(state, [&] {
    auto parsed = parseSubscriptionContent(text);
    nodes = parsed ? parsed->size() : 0;
    benchmark::DoNotOptimize(parsed);
  });
  // Over the bound of one source the list is refused: nothing is built.
  const size_t links = static_cast<size_t>(state.range(0));
  const size_t want = links > kMaxSubscriptionNodes ? 0 : links;
  if (nodes != want) state.SkipWithError("wrong node count");
  state.counters["body_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseSubscription)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

struct Expansion {
  std::vector<ProxyNode> nodes;
  std::vector<DeviceGroup> groups;
  std::vector<SubSource> sources;
};

// Five sources of perSource nodes, all answering ping at varied latencies,
// each the exit of one device group, beside ten stored nodes.
Expansion expansion(int perSource) {
  Expansion e;
  for (int i = 1; i <= 10; ++i) {
    ProxyNode n;
    n.id = i;
    n.name = strf("node %d", i);
    n.link = link(i);
    n.outboundTag = strf("proxy-%d", i);
    n.enabled = true;
    e.nodes.push_back(n);
  }
  for (int s = 1; s <= 5; ++s) {
    SubSource src;
    src.id = s;
    src.name = strf("provider %d", s);
    std::vector<SubNode> nodes;
    for (int i = 0; i < perSource; ++i) {
      SubNode n;
      n.name = strf("香港 %d", i);
      n.protocol = "vless";
      n.link = link(s * 100000 + i);
      n.pingOk = true;
      n.pingLatency = 20 + (i * 37) % 300;
      nodes.push_back(std::move(n));
    }
    src.nodes = std::move(nodes);
    e.sources.push_back(std::move(src));
    DeviceGroup g;
    g.id = s;
    g.name = strf("group %d", s);
    g.subSourceId = s;
    g.enabled = true;
    e.groups.push_back(g);
  }
  return e;
}

void BM_ExpandSources(benchmark::State& state) {
  const Expansion e = expansion(static_cast<int>(state.range(0)));
  const int64_t peak = peakHeapPerCall(state, [&] {
    auto out = expandSubscriptionSourceOutbounds(e.nodes, e.groups, {}, e.sources);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  });
  state.counters["runtime_nodes"] = static_cast<double>(5 * state.range(0));
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_ExpandSources)->Arg(200)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
