// An engine refuses its whole file over one node the value checks let
// through (a field of a kind it cannot read, a value a later release
// refuses). Its stand-in is told to refuse any file that holds the marked
// node, in the engine's own words: the scripted xray with "failed to build
// outbound config with tag <tag> > …", the mihomo stand-in with "proxy N:
// …". The start leaves that node out and starts again, the good node
// carries traffic, the reload's answer and the log name the node, and the
// store keeps it. However many nodes the engine refuses, the start ends
// with the engine running: without them, or on the file of the last start
// that ran; later starts leave them out at once. A refusal that names no
// node's entry ends a first start, and a listener mihomo cannot make is no
// node's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <type_traits>

#include "base/strf.h"
#include "core/engine/engine_memory.h"
#include "core/engine/left_out_nodes.h"
#include "engine_adapter_fixture.h"
#include "refusing_engine.h"
#include "service_harness.h"
#include "support/captured_log.h"

namespace korb::refused_node {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

// The server of the node the engine cannot take.
constexpr const char* kMarked = "refused.example";

struct EngineCase {
  std::string engine;  // "xray" or "clash"
  std::string logTag;
};

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.engine; }

class RefusedNode : public ::testing::TestWithParam<EngineCase> {};

TEST_P(RefusedNode, IsLeftOutOfThisStartAndNamedWhileTheGoodNodeCarries) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const EngineCase& c = GetParam();
  ServiceHarness svc(testing::refusingEngineRouter(c.engine, kMarked));
  START_OR_SKIP(svc);
  const testing::GoodNode good(svc);
  // As the owner does it: two links pasted as nodes, the second given to a
  // device group.
  ASSERT_TRUE(good.launchAndAdd(svc));
  auto marked =
      svc.call("POST", "/api/nodes", nlohmann::json{{"name", "坏节点"}, {"link", testing::vmessTo(kMarked)}}.dump());
  ASSERT_EQ(marked.status, 200) << marked.body;
  auto group = svc.call(
      "POST", "/api/groups",
      R"({"name":"平板组","outbound_tag":"proxy-2","enabled":true,"members":[{"ip":"192.168.1.50","mac":""}]})");
  ASSERT_EQ(group.status, 200) << group.body;

  auto reloaded = svc.call("POST", "/api/reload");
  ASSERT_EQ(reloaded.status, 200) << reloaded.body << svc.log();
  const nlohmann::json answer = ServiceHarness::json(reloaded);
  EXPECT_EQ(answer.value("message", ""), "配置已重新加载");
  const std::string notice = answer.value("notice", "");
  EXPECT_NE(notice.find("内核拒绝的节点未使用: 坏节点 (proxy-2): "), std::string::npos) << notice;
  EXPECT_NE(notice.find("出口 proxy-2 不可用（内核拒绝了该节点），改用 proxy-1"), std::string::npos) << notice;
  const std::string cause = c.engine == "xray" ? "cannot unmarshal number" : "snell version error: 4";
  EXPECT_NE(notice.find(cause), std::string::npos) << notice;

  // One line names the node and the engine's cause; the second start is
  // the one that runs.
  const std::string line = c.logTag + " 节点 坏节点 (proxy-2) 被内核拒绝，本次启动不使用该节点: ";
  EXPECT_EQ(svc.logCount(line), 1u) << svc.log();
  EXPECT_NE(svc.log().find(line + (c.engine == "xray" ? "infra/conf: failed to build outbound handler" : cause)),
            std::string::npos)
      << svc.log();
  EXPECT_EQ(svc.enginePIDs().size(), 2u) << svc.root().read("/spawns");
  auto status = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_EQ(status.value("engine_status", ""), "running");
  EXPECT_EQ(status.value("engine_error", ""), notice);

  auto carried = svc.curl({"-s", "-m", "10", "-x", "http://127.0.0.1:10810"}, good.dest.url("/bytes?n=5000"));
  EXPECT_EQ(carried.body.size(), 5000u) << carried.status << " " << svc.log();

  // The store keeps the node; only this start did without it.
  const nlohmann::json nodes = svc.data()["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].value("name", ""), "坏节点");
  EXPECT_EQ(nodes[1].value("enabled", false), true);
}

// A subscription brings ten nodes the engine refuses, each given to a
// device, while the engine runs on a good node. The apply ends with the
// engine running without them and every device on a proxy; the answer and
// the status name them; the next apply leaves them out without a start.
TEST_P(RefusedNode, TenAtOnceLeaveTheEngineRunningAndEveryDeviceItsProxy) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const EngineCase& c = GetParam();
  ServiceHarness svc(testing::refusingEngineRouter(c.engine, kMarked));
  START_OR_SKIP(svc);
  const testing::GoodNode good(svc);
  ASSERT_TRUE(good.launchAndAdd(svc, true));
  const size_t before = svc.enginePIDs().size();

  constexpr int kRefused = 10;
  ASSERT_TRUE(testing::addRefusedNodes(svc, kMarked, kRefused));

  auto reloaded = svc.call("POST", "/api/reload");
  ASSERT_EQ(reloaded.status, 200) << reloaded.body << svc.log();
  const std::string notice = ServiceHarness::json(reloaded).value("notice", "");
  EXPECT_NE(notice.find("内核拒绝的节点未使用: "), std::string::npos) << notice;
  for (int i = 0; i < kRefused; ++i) {
    EXPECT_NE(notice.find(strf("坏节点%d (proxy-%d): ", static_cast<int64_t>(i), static_cast<int64_t>(i + 2))),
              std::string::npos)
        << notice;
  }
  // One start for each refused node, and the one that runs.
  EXPECT_EQ(svc.enginePIDs().size(), before + kRefused + 1) << svc.root().read("/spawns");
  auto status = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_EQ(status.value("engine_status", ""), "running");
  EXPECT_EQ(status.value("engine_error", ""), notice);
  auto carried = svc.curl({"-s", "-m", "10", "-x", "http://127.0.0.1:10810"}, good.dest.url("/bytes?n=5000"));
  EXPECT_EQ(carried.body.size(), 5000u) << carried.status << " " << svc.log();

  auto again = svc.call("POST", "/api/reload");
  ASSERT_EQ(again.status, 200) << again.body << svc.log();
  EXPECT_EQ(ServiceHarness::json(again).value("notice", ""), notice);
  EXPECT_EQ(svc.enginePIDs().size(), before + kRefused + 2) << svc.root().read("/spawns");
  EXPECT_EQ(svc.logCount(c.logTag + " 节点 坏节点"), static_cast<size_t>(2 * kRefused)) << svc.log();
  carried = svc.curl({"-s", "-m", "10", "-x", "http://127.0.0.1:10810"}, good.dest.url("/bytes?n=5000"));
  EXPECT_EQ(carried.body.size(), 5000u) << carried.status << " " << svc.log();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, RefusedNode,
                         ::testing::Values(EngineCase{"xray", "[Xray]"}, EngineCase{"clash", "[Mihomo]"}),
                         [](const auto& info) { return info.param.engine == "xray" ? "Xray" : "Mihomo"; });

template <class Engine>
bool fetchesThrough(const typename Engine::Router& router, const testing::ExitServer& dest) {
  auto got = Engine::viaEngine(router).get(dest.url("/bytes?n=3000"));
  return got && got->body.size() == 3000;
}

// The service's own listener, the file's first, is refused as "proxy 0:":
// no node is blamed, and no start is spent on leaving one out.
TEST(MihomoListenerRefusal, ProxyZeroFromTheListenersBlamesNoNode) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::ServiceOptions o = testing::refusingEngineRouter("clash", kMarked);
  o.env = {{"MIHOMO_STANDIN_REFUSE_LISTENER", "internal-mixed"}};
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  testing::VmessServer server(&svc.ns());
  svc.launch();
  ASSERT_TRUE(svc.waitReady()) << svc.problem();
  auto good = svc.call("POST", "/api/nodes", nlohmann::json{{"name", "香港"}, {"link", server.link("香港")}}.dump());
  ASSERT_EQ(good.status, 200) << good.body;

  auto reloaded = svc.call("POST", "/api/reload");
  EXPECT_EQ(reloaded.status, 500) << reloaded.body;
  EXPECT_EQ(svc.logCount("被内核拒绝"), 0u) << svc.log();
  EXPECT_EQ(svc.logCount("[Mihomo] 内核拒绝的 \"proxy 0\" 是监听器而非节点"), 1u) << svc.log();
  EXPECT_EQ(svc.enginePIDs().size(), 1u) << svc.root().read("/spawns");
  auto status = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_EQ(status.value("engine_status", ""), "failed");
  EXPECT_NE(status.value("engine_error", "").find("proxy 0: ParseAddr"), std::string::npos)
      << status.value("engine_error", "");
}

// The adapters on their stand-ins, for the refusals a start must not
// explain away, and for many it must.
template <class Engine>
class RefusalsThatEndTheStart : public testing::EngineAdapterTest<Engine> {
 protected:
  static constexpr bool kMihomo = std::is_same_v<Engine, testing::MihomoEngine>;

  void TearDown() override {
    testing::EngineAdapterTest<Engine>::TearDown();
    for (const char* name : {"XRAY_SCRIPT_MODE", "XRAY_SCRIPT_REFUSE_ADDRESS", "XRAY_SCRIPT_REFUSE_TAG",
                             "MIHOMO_STANDIN_REFUSE_ADDRESS", "MIHOMO_STANDIN_REFUSE_TEXT",
                             "MIHOMO_STANDIN_REFUSE_LISTENER", "MIHOMO_STANDIN_KILLED", "MIHOMO_STANDIN_DELAY"}) {
      ::unsetenv(name);
    }
  }
  // The engine refuses files holding a node of the marked server.
  void refuseMarked() {
    if constexpr (kMihomo) {
      ::setenv("MIHOMO_STANDIN_REFUSE_ADDRESS", kMarked, 1);
    } else {
      this->router_->installEngine("tests/engines/xray-scripted.sh");
      ::setenv("XRAY_SCRIPT_MODE", "refuse-outbound", 1);
      ::setenv("XRAY_SCRIPT_REFUSE_ADDRESS", kMarked, 1);
    }
  }
  // The engine refuses every file, naming something that is no node's
  // entry: Xray its own "direct" outbound, mihomo a proxy group.
  void refuseNoNode() {
    if constexpr (kMihomo) {
      ::setenv("MIHOMO_STANDIN_REFUSE_TEXT", "proxy group[0]: 'group-1' missing proxies", 1);
    } else {
      this->router_->installEngine("tests/engines/xray-scripted.sh");
      ::setenv("XRAY_SCRIPT_MODE", "refuse-outbound", 1);
      ::setenv("XRAY_SCRIPT_REFUSE_TAG", "direct", 1);
    }
  }
  // Every run of the engine ends another way than in a refusal of its
  // file, as the engine's stand-in is told (Xray's scripted mode, the
  // mihomo stand-in's variable and value); none: runs go as usual.
  void faultEveryRun([[maybe_unused]] const std::string& name, const std::string& value) {
    if constexpr (kMihomo) {
      ::setenv(name.c_str(), value.c_str(), 1);
    } else {
      this->router_->installEngine("tests/engines/xray-scripted.sh");
      ::setenv("XRAY_SCRIPT_MODE", value.c_str(), 1);
    }
  }
  void runAsUsual() {
    for (const char* name : {"MIHOMO_STANDIN_KILLED", "MIHOMO_STANDIN_DELAY"}) ::unsetenv(name);
    if constexpr (!kMihomo) {
      this->router_->installEngine("tests/engines/xray-scripted.sh");
      ::setenv("XRAY_SCRIPT_MODE", "refuse-outbound", 1);
    }
  }
  std::string configFile() const {
    if constexpr (kMihomo) {
      return this->router_->root.at(this->router_->cfg.get()->clash.configPath);
    } else {
      return this->router_->root.at(this->router_->cfg.get()->xray.configPath);
    }
  }
  std::string failedStart() const { return kMihomo ? "mihomo 启动失败: " : "xray 启动失败: "; }
  // Every node in use: the first for all devices, each other one for a
  // device of its own.
  Status startAll(const std::vector<ProxyNode>& nodes) {
    std::vector<DeviceGroup> groups;
    for (size_t i = 0; i < nodes.size(); ++i) {
      DeviceGroup g;
      g.id = static_cast<int32_t>(i + 1);
      g.name = nodes[i].name;
      g.enabled = true;
      g.allDevices = i == 0;
      g.outboundTag = nodes[i].outboundTag;
      if (i > 0)
        g.members = std::vector<DeviceGroupMember>{{strf("192.168.1.%d", static_cast<int64_t>(i + 10)), "", ""}};
      groups.push_back(std::move(g));
    }
    // Listed first, so that the last group is the one for all devices.
    std::reverse(groups.begin(), groups.end());
    return this->adapter_->StartWithRetry(nodes, nullptr, groups, {}, {}, testing::startContext());
  }
};

using AdapterEngines = ::testing::Types<testing::XrayEngine, testing::MihomoEngine>;
class AdapterEngineNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, testing::XrayEngine> ? "Xray" : "Mihomo";
  }
};
TYPED_TEST_SUITE(RefusalsThatEndTheStart, AdapterEngines, AdapterEngineNames);

// A first start: there is no earlier file to fall back on.
TYPED_TEST(RefusalsThatEndTheStart, ARefusalThatNamesNoNode) {
  testing::VmessServer server;
  testing::CapturedLog log;
  this->refuseNoNode();
  auto started = this->startAll({testing::vmessNode(1, server.link("好"))});
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with(this->failedStart())) << started.error().message();
  EXPECT_NE(started.error().template find<EngineRefusedFile>(), nullptr);
  EXPECT_EQ(this->runs().size(), 1u);
  EXPECT_TRUE(log.matching("被内核拒绝").empty());
  EXPECT_FALSE(this->adapter_->IsRunning());
}

// A run that ends any other way than in the engine's refusal of its file
// (killed, as the OOM killer ends an engine on a small router; never
// listening; ending with another status) says nothing of the file: no
// start ends as refused, whether the file the engine last ran fails with
// it or there is none, and once the cause is gone the same file runs.
TYPED_TEST(RefusalsThatEndTheStart, ARunEndedAnyOtherWayRefusesNothing) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string variable, value;  // the stand-in's fault (the variable is mihomo's)
    std::string error;            // in the start's error
    std::string says;             // in the log, for the file that ran before
    bool givenUp = false;         // needs a short wait for readiness
  };
  std::vector<Case> cases = {
      {"killed", "MIHOMO_STANDIN_KILLED", this->kMihomo ? "1" : "killed", "signal: killed", "signal: killed"},
      {"never listens", "MIHOMO_STANDIN_DELAY", this->kMihomo ? "60" : "never-listen", "等待监听 ", "等待监听 ", true}};
  if constexpr (!TestFixture::kMihomo) {
    cases.push_back(
        {"ends with status 3", "", "exit-early", "exit status 3", "exit status 3: scripted xray: giving up at once"});
    cases.push_back({"a listener that cannot open", "", "listen-fails", "exit status 255",
                     "exit status 255: Failed to start: app/proxyman/inbound: failed to listen TCP on 10810"});
  }
  testing::VmessServer server;
  testing::ExitServer dest;
  const ProxyNode good = testing::vmessNode(1, server.link("好"));
  const auto usualReadyTimeout = TypeParam::deps(*this->router_).readyTimeout;

  // A first start: nothing to fall back on.
  {
    testing::CapturedLog log;
    this->faultEveryRun(cases[0].variable, cases[0].value);
    auto started = this->startAll({good});
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().message().find(this->failedStart() + "signal: killed"), std::string::npos)
        << started.error().message();
    EXPECT_EQ(started.error().template find<EngineRefusedFile>(), nullptr);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    this->runAsUsual();
    TypeParam::deps(*this->router_).readyTimeout = usualReadyTimeout;
    this->rebuild();
    ASSERT_TRUE(this->startAll({good})) << log.text();
    if (c.givenUp) {
      TypeParam::deps(*this->router_).readyTimeout = 2s;
      this->rebuild();
    }
    this->faultEveryRun(c.variable, c.value);
    const size_t before = this->runs().size();
    auto started = this->startAll({good});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(this->runs().size(), before + 2) << "the new file, then the one that ran before";
    EXPECT_NE(started.error().message().find(this->failedStart() + c.error), std::string::npos)
        << started.error().message();
    EXPECT_EQ(started.error().template find<EngineRefusedFile>(), nullptr);
    EXPECT_EQ(log.matching("上次成功启动的配置也未能启动: " + c.says).size(), 1u) << log.text();
    EXPECT_FALSE(this->adapter_->IsRunning());

    // The cause gone, the same file runs.
    this->runAsUsual();
    TypeParam::deps(*this->router_).readyTimeout = usualReadyTimeout;
    this->rebuild();
    ASSERT_TRUE(this->startAll({good})) << log.text();
    EXPECT_TRUE(fetchesThrough<TypeParam>(*this->router_, dest));
  }
}

// A restarted service, or the adapter an engine switch makes, finds what
// the last one learnt: the nodes the engine refused are left out at once,
// and when the new file still fails, the file that ran before runs, with
// the LAN proxy it was written with (not the one asked for now).
TYPED_TEST(RefusalsThatEndTheStart, AfterARestartTheKeptFileAndTheRefusalsStillCount) {
  testing::VmessServer server;
  testing::ExitServer dest;
  testing::CapturedLog log;
  // No time for a search: every new refusal falls back at once.
  TypeParam::deps(*this->router_).refusalSearchLimit = std::chrono::milliseconds(0);
  this->rebuild();
  const std::vector<int> ports = testing::freePorts(2);
  const HttpProxy kept{.enabled = true, .listenAddr = "127.0.0.1", .port = ports[0]};
  const HttpProxy asked{.enabled = true, .listenAddr = "127.0.0.1", .port = ports[1]};
  auto running = [this] { return dynamic_cast<RunningFileReporter*>(this->adapter_.get()); };
  const ProxyNode good = testing::vmessNode(1, server.link("好"));
  const ProxyNode refused = testing::vmessNode(2, testing::vmessTo(kMarked, 441));
  const ProxyNode refusedLater = testing::vmessNode(3, testing::vmessTo(kMarked, 442));

  this->adapter_->SetHTTPProxy(kept);
  ASSERT_TRUE(this->startAll({good})) << log.text();
  ASSERT_NE(running(), nullptr);
  EXPECT_EQ(running()->RunningHTTPProxy(), kept);
  this->refuseMarked();
  this->adapter_->SetHTTPProxy(asked);
  ASSERT_TRUE(this->startAll({good, refused})) << log.text();
  EXPECT_EQ(this->runs().size(), 3u);
  EXPECT_EQ(running()->RunningHTTPProxy(), kept);

  this->rebuild();
  EXPECT_EQ(running()->RunningHTTPProxy(), std::nullopt);
  this->adapter_->SetHTTPProxy(asked);
  ASSERT_TRUE(this->startAll({good, refused, refusedLater})) << log.text();
  // The node refused before costs no run; the new one costs one, then the
  // file that ran before runs.
  EXPECT_EQ(this->runs().size(), 5u);
  EXPECT_EQ(log.matching("节点2 (proxy-2) 此前被内核拒绝且链接未变").size(), 1u) << log.text();
  const std::string notice = this->adapter_->LastStartNotice();
  EXPECT_TRUE(notice.starts_with("新配置未能启动，内核仍按上次成功启动的配置运行: 内核拒绝的节点过多")) << notice;
  EXPECT_EQ(running()->RunningHTTPProxy(), kept);
  EXPECT_TRUE(fetchesThrough<TypeParam>(*this->router_, dest));
  for (const std::string& f : {lastRunPathOf(this->configFile()), lastRunRecordPathOf(this->configFile()),
                               refusedNodesPathOf(this->configFile())}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  this->adapter_->Stop();
  EXPECT_EQ(running()->RunningHTTPProxy(), std::nullopt);
}

// Nodes the engine refuses, the first of them the file's first entry (for
// mihomo "proxy 0", which a listener could also be). Each costs one start,
// once: the next start leaves them all out straight away.
TYPED_TEST(RefusalsThatEndTheStart, EveryRefusedNodeCostsOneStartOnce) {
  testing::VmessServer server;
  testing::ExitServer dest;
  testing::CapturedLog log;
  this->refuseMarked();
  std::vector<ProxyNode> nodes;
  for (int32_t id = 1; id <= 5; ++id) nodes.push_back(testing::vmessNode(id, testing::vmessTo(kMarked, 440 + id)));
  nodes.push_back(testing::vmessNode(6, server.link("好")));
  ASSERT_TRUE(this->startAll(nodes)) << log.text();
  EXPECT_EQ(this->runs().size(), 6u);
  EXPECT_EQ(log.matching("被内核拒绝，本次启动不使用该节点").size(), 5u);
  EXPECT_TRUE(this->adapter_->IsRunning());
  EXPECT_TRUE(fetchesThrough<TypeParam>(*this->router_, dest));

  ASSERT_TRUE(this->startAll(nodes)) << log.text();
  EXPECT_EQ(this->runs().size(), 7u);
  EXPECT_EQ(log.matching("此前被内核拒绝且链接未变，本次启动不使用该节点").size(), 5u);
  const std::string notice = this->adapter_->LastStartNotice();
  for (const auto& n : std::vector<ProxyNode>(nodes.begin(), nodes.end() - 1)) {
    EXPECT_NE(notice.find(n.name + " (" + n.outboundTag + "): "), std::string::npos) << notice;
  }
  EXPECT_TRUE(fetchesThrough<TypeParam>(*this->router_, dest));
}

// Past the time a start gives to leaving nodes out (none here), the engine
// runs the file of the last start that ran, and its notice says so.
TYPED_TEST(RefusalsThatEndTheStart, PastTheBoundTheLastFileThatRanRunsAgain) {
  testing::VmessServer server;
  testing::ExitServer dest;
  testing::CapturedLog log;
  TypeParam::deps(*this->router_).refusalSearchLimit = std::chrono::milliseconds(0);
  this->rebuild();
  const ProxyNode good = testing::vmessNode(1, server.link("好"));
  ASSERT_TRUE(this->startAll({good}));
  this->refuseMarked();
  const std::vector<ProxyNode> nodes = {good, testing::vmessNode(2, testing::vmessTo(kMarked))};
  ASSERT_TRUE(this->startAll(nodes)) << log.text();
  EXPECT_EQ(this->runs().size(), 3u);
  EXPECT_TRUE(this->adapter_->IsRunning());
  const std::string notice = this->adapter_->LastStartNotice();
  EXPECT_TRUE(notice.starts_with("新配置未能启动，内核仍按上次成功启动的配置运行: 内核拒绝的节点过多")) << notice;
  EXPECT_NE(notice.find(nodes[1].name + " (proxy-2): "), std::string::npos) << notice;
  EXPECT_TRUE(fetchesThrough<TypeParam>(*this->router_, dest));
  // The engine runs the kept file, and its own file says so again.
  std::string own;
  if constexpr (std::is_same_v<TypeParam, testing::MihomoEngine>) {
    own = this->router_->cfg.get()->clash.configPath;
  } else {
    own = this->router_->cfg.get()->xray.configPath;
  }
  std::string kept = own;
  kept.insert(kept.rfind('.'), ".last");
  EXPECT_EQ(this->router_->root.read(own), this->router_->root.read(kept)) << own;

  // The refusal found is kept: the next start goes on from there.
  ASSERT_TRUE(this->startAll(nodes)) << log.text();
  EXPECT_EQ(this->runs().size(), 4u);
  EXPECT_NE(this->adapter_->LastStartNotice().find("内核拒绝的节点未使用: 节点2 (proxy-2): "), std::string::npos)
      << this->adapter_->LastStartNotice();
}

// mihomo words a listener it cannot make as "proxy N:"; here the owner's LAN
// proxy is the one ("proxy 1", beside the service's own mixed listener). No
// node is blamed, and the engine that ran goes on with its last file.
TEST(MihomoListenerRefusal, IsNoNodesAndTheLastFileRunsOn) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::MihomoRouter router;
  ClashManager adapter(&router.cfg, router.deps);
  testing::VmessServer server;
  testing::ExitServer dest;
  testing::CapturedLog log;
  const std::vector<ProxyNode> nodes = {testing::vmessNode(1, server.link("好")),
                                        testing::vmessNode(2, server.link("也好"))};
  DeviceGroup all;
  all.id = 1;
  all.name = "所有设备";
  all.enabled = true;
  all.allDevices = true;
  all.outboundTag = "proxy-1";
  // Both nodes in use: "proxy 1" could be the second node's.
  DeviceGroup tablet;
  tablet.id = 2;
  tablet.name = "平板";
  tablet.enabled = true;
  tablet.outboundTag = "proxy-2";
  tablet.members = std::vector<DeviceGroupMember>{{"192.168.1.50", "", ""}};
  const std::vector<DeviceGroup> groups = {tablet, all};
  ASSERT_TRUE(adapter.StartWithRetry(nodes, nullptr, groups, {}, {}, testing::startContext()));

  ::setenv("MIHOMO_STANDIN_REFUSE_LISTENER", "lan-http", 1);
  // A guarded router: only there does the file open a LAN proxy to others.
  adapter.SetLanGuard(true);
  adapter.SetHTTPProxy(HttpProxy{.enabled = true, .listenAddr = "0.0.0.0", .port = 18118});
  auto started = adapter.StartWithRetry(nodes, nullptr, groups, {}, {}, testing::startContext());
  ::unsetenv("MIHOMO_STANDIN_REFUSE_LISTENER");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(log.matching("被内核拒绝").empty()) << log.text();
  EXPECT_EQ(log.matching("是监听器而非节点").size(), 1u) << log.text();
  EXPECT_EQ(testing::engineRuns(router.root).size(), 3u);
  EXPECT_EQ(
      adapter.LastStartNotice(),
      "新配置未能启动，内核仍按上次成功启动的配置运行: Parse config error: proxy 1: ParseAddr(\"0.0.0.0.0\"): IPv4 "
      "address too long");
  EXPECT_TRUE(adapter.IsRunning());
  EXPECT_TRUE(fetchesThrough<testing::MihomoEngine>(router, dest));
  adapter.Stop();
}

}  // namespace
}  // namespace korb::refused_node
