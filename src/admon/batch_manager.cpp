#include "admon/batch_manager.h"

namespace nuvari {

NXBatchManager& NXBatchManager::instance() {
  static NXBatchManager manager;
  return manager;
}

}  // namespace nuvari
