#include "core/engine/engine_config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "base/files.h"

namespace korb {

Result<WrittenEngineConfig> writeEngineConfig(EngineDocument doc,
                                              const std::function<std::string(const nlohmann::json&)>& render,
                                              const std::string& path, std::string_view failText) {
  std::string text;
  {
    // The tree goes before the file is written: only the text stays.
    nlohmann::json tree = std::move(doc.tree);
    try {
      text = render(tree);
    } catch (const std::exception& e) {
      return fail(errorf("序列化配置失败: %w", Error(e.what())));
    }
  }
  if (auto st = makeDirs(dirName(path), 0755); !st) return fail(st.error());
  // An earlier file may have been written readable by everyone; narrow it
  // before the new credentials go in (creation mode applies to new files only).
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    return fail(errorf("%s: %w", failText, pathError("chmod", path, errno)));
  }
  if (auto st = writeFile(path, text, 0600); !st) return fail(errorf("%s: %w", failText, st.error()));
  return WrittenEngineConfig{doc.usedNodes, std::move(doc.lostExits)};
}

}  // namespace korb
