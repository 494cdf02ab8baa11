/*
 * Checks how an installed proxy engine is named, found on disk, listed and chosen at start-up.
 * Each test that touches files builds a Sandbox, whose temporary root stands in for the file
 * system and whose runner answers PATH searches, so results depend on what the test installs and
 * not on the host. Names resolve to engine ids, ids to ordered candidate paths, and the first
 * usable path becomes the engine's binary. Selection, the engine rows and the path sync build on
 * that lookup, and the selection tests also compare the config in memory with the one saved under
 * the root.
 */
#include "core/engine/engine_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "core/app/shared_config.h"
#include "core/engine/engine_runtime.h"
#include "core/engine/engine_test_support.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::SandboxRunner;
using testing::TempRoot;

// A sandbox root with stand-in engine executables and a PATH search that
// knows nothing the test does not say.
struct Sandbox {
  // The member order matters: engines is built from root and runner, and configPath from root, so
  // both must be declared before them.
  TempRoot root;
  std::shared_ptr<SandboxRunner> runner = std::make_shared<SandboxRunner>();
  EngineRegistry engines{root.envWith(runner)};
  std::string configPath = root.at("/etc/tandu-proxy/config.json");

  // Takes the path as the engine would name it, such as /usr/bin/xray, and creates the file at
  // that place under the root.
  void install(const std::string& absolute) const { root.write(absolute, "#!/bin/sh\n", 0755); }
  // Reads the file back from disk, so it shows what was really saved. A failed load marks the test
  // as failed and yields a default Config, which lets the later comparisons still run.
  Config saved() const {
    auto c = LoadConfig(configPath);
    EXPECT_TRUE(c.has_value());
    return c ? *c : Config{};
  }
  bool savedAtAll() const { return fileExists(configPath); }
};

TEST(EngineRegistry, LookupByNameOrAlias) {
  struct Case {
    std::string name;
    const char* id;  // null: not found
  };
  // Case and surrounding blanks, tabs included, are ignored, but a blank inside a name is not:
  // "clash meta" is no alias of "clash-meta".
  std::vector<Case> cases = {
      {"clash", "clash"}, {"Mihomo", "clash"}, {"  CLASH-META\t", "clash"}, {"xray", "xray"},        {" XRay ", "xray"},
      {"", nullptr},      {"   ", nullptr},    {"v2ray", nullptr},          {"clash meta", nullptr},
  };
  for (const auto& c : cases) {
    const EngineDescriptor* d = lookupEngineDescriptor(c.name);
    // An unknown or empty name finds no descriptor, yet the id and display name helpers fall back
    // to Xray. Code that must tell "unknown" from "xray" has to use the lookup itself.
    if (!c.id) {
      EXPECT_EQ(d, nullptr) << c.name;
      EXPECT_EQ(normalizeEngineID(c.name), "xray");
      EXPECT_EQ(engineDisplayName(c.name), "Xray");
      continue;
    }
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->id, c.id);
    EXPECT_EQ(normalizeEngineID(c.name), c.id);
  }
  EXPECT_EQ(engineDisplayName("mihomo"), "Mihomo");
  ASSERT_EQ(builtinEngineDescriptors().size(), 2u);
  EXPECT_EQ(builtinEngineDescriptors()[0].id, "clash");  // preferred when both are there
}

TEST(EngineRegistry, CandidatePathsInOrderWithoutRepeats) {
  Sandbox s;
  s.runner->onPath("clash", "/opt/bin/clash");
  s.runner->onPath("clash-meta", "/usr/bin/clash-meta");  // the same as a fixed place
  Config cfg;
  // The order is configured path, fixed places, then PATH hits. The hit for clash-meta is already
  // listed as a fixed place, so only /opt/bin/clash is added at the end.
  EXPECT_EQ(s.engines.candidateBinPaths(&cfg, "mihomo"),
            (std::vector<std::string>{"/usr/bin/mihomo", "/usr/bin/clash-meta", "/usr/sbin/mihomo", "/opt/bin/clash"}));
  cfg.xray.binPath = "/opt/xray/xray";
  EXPECT_EQ(s.engines.candidateBinPaths(&cfg, "xray"),
            (std::vector<std::string>{"/opt/xray/xray", "/usr/bin/xray", "/usr/sbin/xray"}));
  cfg.xray.binPath.clear();
  // An empty configured path adds no empty entry, and a null config gives the same list.
  EXPECT_EQ(s.engines.candidateBinPaths(&cfg, "xray"), (std::vector<std::string>{"/usr/bin/xray", "/usr/sbin/xray"}));
  EXPECT_EQ(s.engines.candidateBinPaths(nullptr, "xray"),
            (std::vector<std::string>{"/usr/bin/xray", "/usr/sbin/xray"}));
  // There is no fallback to Xray here: an unknown engine has no candidates at all.
  EXPECT_TRUE(s.engines.candidateBinPaths(&cfg, "v2ray").empty());
}

TEST(EngineRegistry, ResolvesTheFirstExistingNonDirectory) {
  Sandbox s;
  Config cfg;
  EXPECT_EQ(s.engines.resolveInstalledBinary(&cfg, "xray"), "");

  ASSERT_TRUE(makeDirs(s.root.at("/usr/bin/xray")));  // a configured path that is a directory
  s.install("/usr/sbin/xray");
  // The directory at /usr/bin/xray exists but cannot be the binary, so the search goes on to the
  // next fixed place. The answer is the path without the sandbox root.
  EXPECT_EQ(s.engines.resolveInstalledBinary(&cfg, "xray"), "/usr/sbin/xray");

  // A link is followed; a dangling one counts as missing.
  ASSERT_EQ(::symlink(s.root.at("/usr/sbin/xray").c_str(), s.root.at("/usr/bin/mihomo").c_str()), 0);
  // The link's own path is returned, not that of the xray file it points to.
  EXPECT_EQ(s.engines.resolveInstalledBinary(&cfg, "clash"), "/usr/bin/mihomo");
  ASSERT_EQ(::symlink("/nonexistent", s.root.at("/usr/bin/clash-meta").c_str()), 0);
  ::unlink(s.root.at("/usr/bin/mihomo").c_str());
  EXPECT_EQ(s.engines.resolveInstalledBinary(&cfg, "clash"), "");

  // A PATH hit is a real path, taken as it is.
  testing::TempDir elsewhere;
  ASSERT_TRUE(writeFile(elsewhere.file("mihomo"), "x", 0755));
  s.runner->onPath("mihomo", elsewhere.file("mihomo"));
  EXPECT_EQ(s.engines.resolveInstalledBinary(&cfg, "clash"), elsewhere.file("mihomo"));

  // An engine at a fixed place is found without a PATH search (the status
  // page asks on every refresh).
  s.install("/usr/bin/mihomo");
  // The searches above went through the same runner, so the count starts afresh for the one call
  // being measured.
  s.runner->pathLookups = 0;
  EXPECT_EQ(s.engines.resolveInstalledBinary(&cfg, "clash"), "/usr/bin/mihomo");
  EXPECT_EQ(s.runner->pathLookups, 0);
  // A PATH hit naming a fixed place is taken as that place under the root.
  ::unlink(s.root.at("/usr/bin/mihomo").c_str());
  s.runner->onPath("mihomo", "/usr/bin/mihomo");
  // The file was just removed under the root, so the hit leads nowhere, even on a host that has a
  // real /usr/bin/mihomo.
  EXPECT_EQ(s.engines.resolveInstalledBinary(&cfg, "clash"), "");

  // At this point /usr/bin/xray is still the directory made above and does not count, while
  // /usr/sbin/xray is a file and does.
  EXPECT_FALSE(anyPathExists(s.engines.env(), {"", "/usr/bin/xray", "/nonexistent"}));
  EXPECT_TRUE(anyPathExists(s.engines.env(), {"/usr/bin/xray", "/usr/sbin/xray"}));
  EXPECT_FALSE(anyPathExists(s.engines.env(), {"/usr/bin/mihomo"}));  // PATH is not searched
}

TEST(EngineRegistry, StartUpSelection) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::string engine;
    bool pinned;
    std::string xrayBin;  // empty: the default
    // Also true when only a binary path moved: with xray configured at /opt/xray but found at
    // /usr/bin/xray, the engine stays the same and changed is still true.
    bool changed;
    std::string chosen;
    bool written;
    bool pinnedAfter;
    // Compared only in rows where written is true, since they are read from the saved file.
    std::string clashBinAfter, xrayBinAfter;
  };
  std::vector<Case> cases = {
      {"both installed, not pinned: mihomo is preferred",
       {"/usr/bin/mihomo", "/usr/bin/xray"},
       "xray",
       false,
       "",
       true,
       "clash",
       true,
       false,
       "/usr/bin/mihomo",
       "/usr/bin/xray"},
      {"both installed, pinned xray stays and nothing is written",
       {"/usr/bin/mihomo", "/usr/bin/xray"},
       "xray",
       true,
       "",
       false,
       "xray",
       false,
       true,
       "/usr/bin/mihomo",
       "/usr/bin/xray"},
      {"pinned xray with a moved binary: path saved, pin kept",
       {"/usr/bin/mihomo", "/usr/sbin/xray"},
       "xray",
       true,
       "",
       true,
       "xray",
       true,
       true,
       "/usr/bin/mihomo",
       "/usr/sbin/xray"},
      {"pinned mihomo missing: xray chosen, pin cleared",
       {"/usr/bin/xray"},
       "clash",
       true,
       "",
       true,
       "xray",
       true,
       false,
       "/usr/bin/mihomo",
       "/usr/bin/xray"},
      {"nothing installed: configured engine stays",
       {},
       "clash",
       false,
       "",
       false,
       "clash",
       false,
       false,
       "/usr/bin/mihomo",
       "/usr/bin/xray"},
      {"mihomo only as clash-meta",
       {"/usr/bin/clash-meta"},
       "xray",
       false,
       "",
       true,
       "clash",
       true,
       false,
       "/usr/bin/clash-meta",
       "/usr/bin/xray"},
      {"an alias of the installed engine: nothing to do",
       {"/usr/bin/mihomo"},
       "Mihomo",
       false,
       "",
       false,
       "clash",
       false,
       false,
       "/usr/bin/mihomo",
       "/usr/bin/xray"},
      {"same engine, path changed: saved",
       {"/usr/bin/xray"},
       "xray",
       false,
       "/opt/xray",
       true,
       "xray",
       true,
       false,
       "/usr/bin/mihomo",
       "/usr/bin/xray"},
  };
  for (const auto& c : cases) {
    // A new root for each row, so a config file found afterwards can only come from that row's
    // selection.
    Sandbox s;
    for (const auto& p : c.installed) s.install(p);
    SharedConfig cfg;
    cfg.update([&](Config& w) {
      w.proxyEngine = c.engine;
      w.proxyEnginePinned = c.pinned;
      if (!c.xrayBin.empty()) w.xray.binPath = c.xrayBin;
    });

    EngineSelection sel = autoSelectPreferredEngine(s.engines, &cfg, s.configPath);
    ASSERT_TRUE(sel.status.has_value()) << c.name;
    EXPECT_EQ(sel.changed, c.changed) << c.name;
    EXPECT_EQ(sel.engine, c.chosen) << c.name;
    // ActiveEngine gives the normalized id, so the row configured as "Mihomo" reads as "clash"
    // though nothing was rewritten.
    EXPECT_EQ(cfg.get()->ActiveEngine(), c.chosen) << c.name;
    EXPECT_EQ(cfg.get()->proxyEnginePinned, c.pinnedAfter) << c.name;
    ASSERT_EQ(s.savedAtAll(), c.written) << c.name;
    if (!c.written) continue;
    Config saved = s.saved();
    EXPECT_EQ(saved.proxyEngine, c.chosen) << c.name;
    EXPECT_EQ(saved.proxyEnginePinned, c.pinnedAfter) << c.name;
    EXPECT_EQ(saved.clash.binPath, c.clashBinAfter) << c.name;
    EXPECT_EQ(saved.xray.binPath, c.xrayBinAfter) << c.name;
  }
}

TEST(EngineRegistry, FailedSaveKeepsTheChoiceInMemory) {
  Sandbox s;
  s.install("/usr/bin/mihomo");
  // With a plain file in place of its parent directory, config.json cannot be created, so the save
  // must fail.
  s.root.write("/etc/tandu-proxy", "a file where the directory should be");
  SharedConfig cfg;
  EngineSelection sel = autoSelectPreferredEngine(s.engines, &cfg, s.configPath);
  ASSERT_FALSE(sel.status.has_value());
  EXPECT_FALSE(sel.changed);
  EXPECT_EQ(sel.engine, "xray");  // the engine before the choice
  // After a failed save the result and the shared config disagree: the result still names xray,
  // while the config already holds clash. The engine in effect must be read from the config.
  EXPECT_EQ(cfg.get()->ActiveEngine(), "clash");

  // Without a config there is nothing to choose or save; this counts as success, with xray as the
  // engine.
  EngineSelection none = autoSelectPreferredEngine(s.engines, nullptr, s.configPath);
  EXPECT_FALSE(none.changed);
  EXPECT_EQ(none.engine, "xray");
  EXPECT_TRUE(none.status.has_value());
}

TEST(EngineRegistry, EngineRows) {
  Sandbox s;
  Config cfg;
  cfg.proxyEngine = "clash";
  auto rows = detectEngineInfos(s.engines, &cfg);
  ASSERT_EQ(rows.size(), 2u);
  // The three flags are installed, current and preferred. An engine that is not installed can
  // still be current, and its row shows the configured path.
  EXPECT_EQ(rows[0], (EngineInfo{"clash", "Mihomo", false, true, false, "/usr/bin/mihomo"}));
  EXPECT_EQ(rows[1], (EngineInfo{"xray", "Xray", false, false, false, "/usr/bin/xray"}));

  s.install("/usr/bin/clash-meta");
  s.install("/usr/bin/xray");
  rows = detectEngineInfos(s.engines, &cfg);
  // Once a binary is found, the row shows the found path, here clash-meta, in place of the
  // configured /usr/bin/mihomo.
  EXPECT_EQ(rows[0], (EngineInfo{"clash", "Mihomo", true, true, true, "/usr/bin/clash-meta"}));
  EXPECT_EQ(rows[1], (EngineInfo{"xray", "Xray", true, false, false, "/usr/bin/xray"}));
  EXPECT_EQ(s.engines.preferredInstalledEngine(&cfg), "clash");
  EXPECT_EQ(preferredEngineOf(rows), "clash");
  ::unlink(s.root.at("/usr/bin/clash-meta").c_str());
  rows = detectEngineInfos(s.engines, &cfg);
  // Preferred follows what is installed, not what is configured: clash is still the configured
  // engine, but its binary is gone.
  EXPECT_TRUE(rows[1].preferred);
  EXPECT_EQ(preferredEngineOf(rows), "xray");
  ::unlink(s.root.at("/usr/bin/xray").c_str());
  EXPECT_EQ(preferredEngineOf(detectEngineInfos(s.engines, &cfg)), "");
  s.install("/usr/bin/clash-meta");

  rows = detectEngineInfos(s.engines, nullptr);
  // With no config, xray counts as the current engine, though clash-meta is the only binary
  // installed again.
  EXPECT_TRUE(rows[1].current);
  // The ordered JSON type keeps insertion order, so comparing the dumped text fixes the key order
  // as well as the names and values.
  EXPECT_EQ(nlohmann::ordered_json(rows[0]).dump(),
            R"({"engine":"clash","name":"Mihomo","installed":true,"current":false,"preferred":true,)"
            R"("bin_path":"/usr/bin/clash-meta"})");
}

TEST(EngineRegistry, SyncWritesFoundPathsOnly) {
  Sandbox s;
  SharedConfig cfg;
  cfg.update([](Config& c) { c.clash.binPath = "/opt/mihomo"; });
  EXPECT_FALSE(syncInstalledEngineBinPaths(s.engines, &cfg));  // nothing found: the configured paths stay
  EXPECT_EQ(cfg.get()->clash.binPath, "/opt/mihomo");
  s.install("/usr/sbin/mihomo");
  EXPECT_TRUE(syncInstalledEngineBinPaths(s.engines, &cfg));
  EXPECT_EQ(cfg.get()->clash.binPath, "/usr/sbin/mihomo");
  // The return value tells whether a path changed: the first sync stored /usr/sbin/mihomo, so a
  // second one finds nothing to do.
  EXPECT_FALSE(syncInstalledEngineBinPaths(s.engines, &cfg));
  s.install("/opt/mihomo");  // a configured path that exists is never replaced
  cfg.update([](Config& c) { c.clash.binPath = "/opt/mihomo"; });
  // Both /opt/mihomo and /usr/sbin/mihomo exist now, and the configured one is the first
  // candidate.
  EXPECT_FALSE(syncInstalledEngineBinPaths(s.engines, &cfg));
  EXPECT_FALSE(syncInstalledEngineBinPaths(s.engines, nullptr));
}

TEST(EngineRegistry, EngineMissingErrorSurvivesWrapping) {
  Error e = engineMissingError("mihomo");
  EXPECT_EQ(e.message(), "Mihomo 未安装，是否现在下载并安装？");
  Error wrapped = errorf("切换失败: %w", e);
  // The typed detail is still found through the %w wrapping, so a caller can recognise a missing
  // engine without comparing message text.
  const EngineMissingError* d = wrapped.find<EngineMissingError>();
  ASSERT_NE(d, nullptr);
  // The error was made from the alias "mihomo" but carries the normalized id.
  EXPECT_EQ(d->engine, "clash");
  EXPECT_EQ(d->name, "Mihomo");
  EXPECT_EQ(d->text(), e.message());
  EXPECT_EQ(Error("其他错误").find<EngineMissingError>(), nullptr);
}

}  // namespace
}  // namespace korb
