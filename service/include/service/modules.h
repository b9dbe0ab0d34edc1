// Wires the service modules (capture, pipeline, update) into the host.
#pragma once

#include "host/collector.h"

namespace tarvex {

ServiceHandlers CreateServiceModules(ServiceContext& context);

}  // namespace tarvex
