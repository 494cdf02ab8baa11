// What the rest of the service may use of the transparent proxy: the LAN's
// networks and devices and the connection-tracking table. Other subsystems
// include this header only.
#pragma once

#include "tproxy/conntrack_table.h"
#include "tproxy/lan_network.h"
#include "tproxy/openwrt_lan_devices.h"
