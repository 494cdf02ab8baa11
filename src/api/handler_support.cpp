#include "api/handler_support.h"

#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

void saveStore(Store& store) {
  if (auto saved = store.Save(); !saved) KLOG("[API] ⚠ 保存数据失败: %v", saved.error());
}

}  // namespace korb
