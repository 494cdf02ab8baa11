/*
 * Turns a downloaded plugin package into a running upgrade, and holds the format and URL checks
 * used around it. startDetachedPluginUpgrade fills an UpgradeScript, writes its text to a file and
 * spawns a shell on it with the log as output. From then on the script owns the package and
 * itself: it installs, restarts the service and deletes both files. OfferedPackages stands apart,
 * a mutex-guarded document that is replaced whole and searched for a URL.
 */
#include "provisioning/plugin_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "core/links/link_url.h"
#include "core/system/logger.h"
#include "subscriptions/subscription_service.h"

namespace korb {

namespace {

// A text inside double quotes of a POSIX shell: the four characters that
// keep their meaning there are escaped.
std::string shQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // For example a$b becomes a\$b, so the shell takes the text as it stands and expands nothing.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

void OfferedPackages::replace(std::string document) {
  std::lock_guard lk(mu_);
  document_ = std::move(document);
}

bool OfferedPackages::offers(std::string_view url) const {
  std::string doc;
  {
    // Copied under the lock and searched outside it, so a long search does not hold up replace().
    std::lock_guard lk(mu_);
    doc = document_;
  }
  return jsonHoldsString(doc, url);
}

bool isPluginPackageURL(std::string_view url) {
  auto u = parseURL(url);
  return u && u->scheme == "https" && !u->hostname().empty();
}

std::string getPackageFormat(const Env& env) {
  if (auto text = readFile(env.fixed(kPkgFormatPath))) {
    // Trimmed first, so "ipk" followed by a newline still matches; other content falls through to
    // the probe below.
    std::string_view f = trimSpace(*text);
    if (f == "ipk" || f == "apk" || f == "run") return std::string(f);
  }
  return env.commands().lookPath("apk") ? "apk" : "ipk";
}

std::string pluginPackagePath(std::string_view format) { return "/tmp/tandu-proxy-update." + std::string(format); }

// Paths and format enter once, as quoted assignments at the top, and the commands use the
// variables in double quotes, so a path with spaces stays one argument. stamp goes into the echo
// lines as it is and must be plain text, such as an RFC 3339 time.
std::string UpgradeScript::text() const {
  std::string s = "#!/bin/sh\n";
  s += "LOG_FILE=" + shQuoted(logPath) + "\n";
  s += "PKG_FORMAT=" + shQuoted(format) + "\n";
  s += "PKG_PATH=" + shQuoted(packagePath) + "\n";
  s += "HELPER_PATH=" + shQuoted(scriptPath) + "\n";
  s += "INIT_SCRIPT=" + shQuoted(initScript) + "\n";
  s += "{\n";
  s += "  echo \"[" + stamp + "] helper started: format=$PKG_FORMAT pkg=$PKG_PATH\"\n";
  s += "  case \"$PKG_FORMAT\" in\n";
  s += "    apk) apk add --allow-untrusted \"$PKG_PATH\" ;;\n";
  s += "    run) sh \"$PKG_PATH\" ;;\n";
  s += "    *) opkg install --force-reinstall \"$PKG_PATH\" ;;\n";
  s += "  esac\n";
  // Taken straight after the case, whose status is that of the command it ran; the echo below
  // would overwrite it.
  s += "  rc=$?\n";
  s += "  echo \"[" + stamp + "] install rc=$rc\"\n";
  s += "  sleep 2\n";
  // The service is restarted whatever the install gave: a failed install
  // leaves the old files, and the old service must come back.
  s += "  \"$INIT_SCRIPT\" restart\n";
  s += "  rc=$?\n";
  s += "  echo \"[" + stamp + "] restart rc=$rc\"\n";
  s += "  rm -f \"$PKG_PATH\" \"$HELPER_PATH\"\n";
  s += "} >>\"$LOG_FILE\" 2>&1\n";
  return s;
}

Status startDetachedPluginUpgrade(const Env& env, const std::string& format, const std::string& packagePath) {
  if (format == "run" && ::chmod(packagePath.c_str(), 0755) != 0) {
    return fail(errorf("设置 RUN 包执行权限失败: %w", pathError("chmod", packagePath, errno)));
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(env.clock().now().time_since_epoch()).count();
  Time stamp = Time::now(env.clock());
  stamp.nsec = 0;
  // Filled by position, so the order must match the fields of UpgradeScript. packagePath is
  // already under the root and goes in unchanged; the other paths are placed there here.
  UpgradeScript script{format,
                       packagePath,
                       env.fixed(strf("/tmp/tandu-proxy-upgrade-%d.sh", static_cast<int64_t>(nanos))),
                       env.fixed(kPluginUpgradeLogPath),
                       env.fixed(kServiceInitScript),
                       formatRFC3339(stamp)};
  if (auto st = writeFileFresh(script.scriptPath, script.text(), 0700); !st) {
    return fail(errorf("写入升级 helper 失败: %w", st.error()));
  }
  int log = ::open(script.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) {
    // Built before the unlink, which may change errno.
    Error err = pathError("open", script.logPath, errno);
    ::unlink(script.scriptPath.c_str());
    return fail(errorf("打开升级日志失败: %w", err));
  }
  auto started = spawnDetached(DetachedRequest{"/bin/sh", {"/bin/sh", script.scriptPath}, log});
  if (!started) {
    ::close(log);
    ::unlink(script.scriptPath.c_str());
    return fail(errorf("启动升级 helper 失败: %w", started.error()));
  }
  // The script has been started by now, so a failed close is only logged. An error returned here
  // would make runPluginUpgrade delete the package the script is about to install.
  if (::close(log) != 0) KLOG("[插件升级] 关闭升级日志失败: %v", pathError("close", script.logPath, errno));
  return {};
}

}  // namespace korb
