// What the rest of the service may use of the mihomo adapter besides the
// engine interface: the engine's live connection list. Other subsystems
// include this header only.
#pragma once

#include "mihomo/connection_list.h"
