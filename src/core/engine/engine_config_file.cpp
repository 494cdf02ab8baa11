/*
 * Streams an engine's document into a replacement file and commits it once build has returned.
 */
#include "core/engine/engine_config_file.h"

#include <exception>

#include "base/files.h"

namespace korb {

Result<EngineDocument> writeEngineConfig(const std::string& path, std::string_view failText,
                                         const std::function<EngineDocument(const DocumentSink&)>& build) {
  if (auto st = makeDirs(dirName(path), 0755); !st) return fail(st.error());
  auto file = StreamedFile::create(path, 0600);
  if (!file) return fail(errorf("%s: %w", failText, file.error()));
  EngineDocument doc;
  try {
    // The sink returns nothing, so build can't see a failed write and carries on to its end.
    doc = build([&](std::string_view text) { (void)file->write(text); });
  } catch (const std::exception& e) {
    // Returns before commit, so a half-built document never takes the place of path.
    return fail(errorf("序列化配置失败: %w", Error(e.what())));
  }
  // Written anew before every start: nothing is forced to the disk.
  if (auto st = file->commit(false); !st) return fail(errorf("%s: %w", failText, st.error()));
  return doc;
}

}  // namespace korb
