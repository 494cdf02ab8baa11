/*
 * Turns the text of the connection-tracking table into rows, one line at a time, and labels each
 * as proxied or direct. readConntrackTable hands every non-empty line to parseConntrackLine and
 * offers what comes back to the caller's rows. The label rests on the connection mark, then the
 * destination, and last on the source addresses that ProxiedSources gathers from the device
 * groups.
 */
#include "tproxy/conntrack_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "base/text_fields.h"

namespace korb {

namespace {

constexpr std::string_view kStates[] = {"ESTABLISHED", "TIME_WAIT", "SYN_SENT", "SYN_RECV",    "FIN_WAIT",
                                        "CLOSE_WAIT",  "LAST_ACK",  "CLOSE",    "[UNREPLIED]", "[ASSURED]"};

bool isState(std::string_view field) {
  for (auto s : kStates) {
    if (field == s) return true;
  }
  return false;
}

// The connection mark, 0 when absent or not a number.
int64_t markOf(const std::vector<std::string_view>& f) {
  // The first mark= field decides; one that is not a number counts like a missing one.
  for (auto field : f) {
    if (field.starts_with("mark=")) return parseDecimalInt(field.substr(5)).value_or(0);
  }
  return 0;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool isReservedIP(std::string_view ip) {
  std::vector<std::string_view> parts = splitOn(ip, '.');
  if (parts.size() < 4) return false;
  int64_t a = parseDecimalInt(parts[0]).value_or(0);
  int64_t b = parseDecimalInt(parts[1]).value_or(0);
  return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254);
}

ProxiedSources ProxiedSources::of(const std::vector<DeviceGroup>& enabledGroups) {
  ProxiedSources p;
  for (const auto& g : enabledGroups) {
    // One such group outweighs all others wherever it stands, so addresses gathered so far are
    // dropped. The enabled flag is not looked at here.
    if (g.allDevices) {
      p.all = true;
      p.ips.clear();
      return p;
    }
    for (const auto& m : g.members) {
      if (!m.ip.empty()) p.ips.insert(m.ip);
    }
  }
  return p;
}

std::optional<ConnEntry> parseConntrackLine(std::string_view line, std::string_view protoFilter,
                                            const ProxiedSources& proxied) {
  auto f = splitFields(line);
  if (f.size() < 6) return std::nullopt;
  // Compared as the table writes it, before the upper-casing below: "tcp" matches a tcp line,
  // "TCP" does not.
  if (!protoFilter.empty() && f[2] != protoFilter) return std::nullopt;

  ConnEntry e;
  e.proto = asciiUpper(f[2]);
  // The initiating direction comes first on the line; the reply direction
  // repeats the same keys, so the first value of each key is the one kept.
  bool src = false, dst = false, sport = false, dport = false, packets = false, bytes = false, state = false;
  auto take = [](bool& seen, std::string& out, std::string_view v) {
    if (seen) return;
    seen = true;
    out = std::string(v);
  };
  for (size_t i = 4; i < f.size(); ++i) {
    std::string_view field = f[i];
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      // The first known word wins: "ESTABLISHED" is kept over a later "[ASSURED]", while a udp
      // line, having no such state, shows the bracketed flag.
      if (!state && isState(field)) take(state, e.state, field);
      continue;
    }
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "src") take(src, e.srcIp, value);
    if (key == "dst") take(dst, e.dstIp, value);
    if (key == "sport") take(sport, e.sport, value);
    if (key == "dport") take(dport, e.dport, value);
    if (key == "packets") take(packets, e.packets, value);
    if (key == "bytes") take(bytes, e.bytes, value);
  }

  int64_t mark = markOf(f);
  if (mark == kProxiedConnMark) {
    e.linkType = "proxy";
  } else if (isReservedIP(e.dstIp) || mark != 0) {
    e.linkType = "direct";
  } else {
    e.linkType = proxied.contains(e.srcIp) ? "proxy" : "direct";
  }
  return e;
}

Status readConntrackTable(const std::string& path, const ProxiedSources& proxied, CaptureRows& rows,
                          std::string_view protoFilter) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) return fail(pathError("open", path, errno));
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  errno = 0;
  // Fullness is asked first, so no line is read in vain. getline reuses and grows one buffer, so
  // the view of a line holds only until the next call.
  while (!rows.full() && (n = ::getline(&buf, &cap, file.get())) >= 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto e = parseConntrackLine(line, protoFilter, proxied)) rows.offer(std::move(*e));
  }
  // getline returns -1 at the end and on an error alike; ferror tells them apart. errno is kept
  // first, as later calls may change it.
  int err = errno;
  bool failed = std::ferror(file.get()) != 0;
  std::free(buf);
  if (failed) return fail(pathError("read", path, err));
  return {};
}

}  // namespace korb
