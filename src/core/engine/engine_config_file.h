// The last step before an engine starts: its document, as text, in the
// configuration file the engine reads.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/engine/engine_document.h"

namespace korb {

// What the build reported about the document that was written.
struct WrittenEngineConfig {
  int usedNodes = 0;
  std::vector<std::string> lostExits;
};

// Renders the document (the tree is freed before the file is written: only
// the text stays) and writes it to path, creating its directory, with mode
// 0600 also over an existing file: it holds the nodes' credentials. A write
// failure reads "<failText>: <cause>"; an exception of render reads
// "序列化配置失败: <cause>".
Result<WrittenEngineConfig> writeEngineConfig(EngineDocument doc,
                                              const std::function<std::string(const nlohmann::json&)>& render,
                                              const std::string& path, std::string_view failText);

}  // namespace korb
