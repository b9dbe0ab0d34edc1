#include "service/modules.h"

namespace tarvex {

ServiceHandlers CreateServiceModules(ServiceContext& /*context*/) {
  ServiceHandlers handlers;
  return handlers;
}

}  // namespace tarvex
