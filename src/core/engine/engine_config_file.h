// The last step before an engine starts: its document, written as it is
// built, in the configuration file the engine reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/engine/engine_document.h"

namespace korb {

// Creates the directory of path (its error is returned unchanged), has build
// write the document through the sink into a temporary file next to path
// with mode 0600 (it holds the nodes' credentials), and renames that over
// path: until then the engine's old file stays whole. A failed write or
// rename reads "<failText>: <cause>"; an exception of build reads
// "序列化配置失败: <cause>". Gives what build reported.
Result<EngineDocument> writeEngineConfig(const std::string& path, std::string_view failText,
                                         const std::function<EngineDocument(const DocumentSink&)>& build);

}  // namespace korb
