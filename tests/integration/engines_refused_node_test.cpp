// An engine refuses its whole file over one node the value checks let
// through (a field of a kind it cannot read, a value a later release
// refuses). Its stand-in is told to refuse any file that holds the marked
// node, in the engine's own words: the scripted xray with "failed to build
// outbound config with tag <tag> > …", the mihomo stand-in with "proxy N:
// …". The start leaves that node out and starts again, the good node
// carries traffic, the reload's answer and the log name the node, and the
// store keeps it. A refusal that names no node's entry ends the start as
// before, and so does one node more than a start leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "base/strf.h"
#include "core/engine/left_out_nodes.h"
#include "engine_adapter_fixture.h"
#include "service_harness.h"
#include "support/captured_log.h"

namespace korb::refused_node {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

// The server of the node the engine cannot take.
constexpr const char* kMarked = "refused.example";

std::string vmessTo(const std::string& server) {
  return "vmess://" +
         testing::base64(R"({"add":")" + server +
                         R"(","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"tcp","tls":"tls"})");
}

struct EngineCase {
  std::string engine;  // "xray" or "clash"
  std::string logTag;
};

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.engine; }

testing::ServiceOptions refusingRouter(const EngineCase& c) {
  testing::ServiceOptions o;
  o.start = false;
  o.openWrtTools = true;
  o.data = R"({"active_policy_id": 2})";
  if (c.engine == "xray") {
    o.config = {{"proxy_engine", "xray"}};
    o.xrayEngine = "tests/engines/xray-scripted.sh";
    o.env = {{"XRAY_SCRIPT_MODE", "refuse-outbound"}, {"XRAY_SCRIPT_REFUSE_ADDRESS", kMarked}};
  } else {
    o.config = {{"proxy_engine", "clash"}, {"proxy_engine_pinned", true}};
    o.mihomoEngine = true;
    o.env = {{"MIHOMO_STANDIN_REFUSE_ADDRESS", kMarked}};
  }
  return o;
}

class RefusedNode : public ::testing::TestWithParam<EngineCase> {};

TEST_P(RefusedNode, IsLeftOutOfThisStartAndNamedWhileTheGoodNodeCarries) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const EngineCase& c = GetParam();
  ServiceHarness svc(refusingRouter(c));
  START_OR_SKIP(svc);
  ASSERT_TRUE(svc.ns().ip({"link", "add", "br-lan", "type", "bridge"}));
  ASSERT_TRUE(svc.ns().ip({"link", "set", "br-lan", "up"}));
  testing::VmessServer server(&svc.ns());
  testing::ExitServer dest(0ms, &svc.ns());
  svc.launch();
  ASSERT_TRUE(svc.waitReady()) << svc.problem();

  // As the owner does it: two links pasted as nodes, the second given to a
  // device group.
  auto good = svc.call("POST", "/api/nodes", nlohmann::json{{"name", "香港"}, {"link", server.link("香港")}}.dump());
  ASSERT_EQ(good.status, 200) << good.body;
  auto marked = svc.call("POST", "/api/nodes", nlohmann::json{{"name", "坏节点"}, {"link", vmessTo(kMarked)}}.dump());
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

  auto carried = svc.curl({"-s", "-m", "10", "-x", "http://127.0.0.1:10810"}, dest.url("/bytes?n=5000"));
  EXPECT_EQ(carried.body.size(), 5000u) << carried.status << " " << svc.log();

  // The store keeps the node; only this start did without it.
  const nlohmann::json nodes = svc.data()["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].value("name", ""), "坏节点");
  EXPECT_EQ(nodes[1].value("enabled", false), true);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, RefusedNode,
                         ::testing::Values(EngineCase{"xray", "[Xray]"}, EngineCase{"clash", "[Mihomo]"}),
                         [](const auto& info) { return info.param.engine == "xray" ? "Xray" : "Mihomo"; });

// The adapters on their stand-ins, for the refusals a start must not
// explain away.
template <class Engine>
class RefusalsThatEndTheStart : public testing::EngineAdapterTest<Engine> {
 protected:
  static constexpr bool kMihomo = std::is_same_v<Engine, testing::MihomoEngine>;

  void TearDown() override {
    testing::EngineAdapterTest<Engine>::TearDown();
    for (const char* name : {"XRAY_SCRIPT_MODE", "XRAY_SCRIPT_REFUSE_ADDRESS", "XRAY_SCRIPT_REFUSE_TAG",
                             "MIHOMO_STANDIN_REFUSE_ADDRESS", "MIHOMO_STANDIN_REFUSE_TEXT"}) {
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

TYPED_TEST(RefusalsThatEndTheStart, ARefusalThatNamesNoNode) {
  testing::VmessServer server;
  testing::CapturedLog log;
  this->refuseNoNode();
  auto started = this->startAll({testing::vmessNode(1, server.link("好"))});
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with(this->failedStart())) << started.error().message();
  EXPECT_EQ(this->runs().size(), 1u);
  EXPECT_TRUE(log.matching("被内核拒绝").empty());
  EXPECT_FALSE(this->adapter_->IsRunning());
}

TYPED_TEST(RefusalsThatEndTheStart, OneNodeMoreThanAStartLeavesOut) {
  testing::VmessServer server;
  testing::CapturedLog log;
  this->refuseMarked();
  std::vector<ProxyNode> nodes = {testing::vmessNode(1, server.link("好"))};
  for (int32_t id = 2; id <= static_cast<int32_t>(LeftOutNodes::kMax) + 2; ++id) {
    nodes.push_back(testing::vmessNode(id, vmessTo(kMarked)));
  }
  auto started = this->startAll(nodes);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with(this->failedStart())) << started.error().message();
  EXPECT_EQ(this->runs().size(), LeftOutNodes::kMax + 1);
  EXPECT_EQ(log.matching("被内核拒绝，本次启动不使用该节点").size(), LeftOutNodes::kMax);
  EXPECT_FALSE(this->adapter_->IsRunning());
}

}  // namespace
}  // namespace korb::refused_node
