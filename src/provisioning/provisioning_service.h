// What the rest of the service may use of provisioning: checked downloads
// and their progress, the engines' executables and geodata, the firewall
// tools and the plugin package. Other subsystems include this header only.
#pragma once

#include "provisioning/binary_arch.h"
#include "provisioning/download_progress.h"
#include "provisioning/downloads.h"
#include "provisioning/firewall_deps.h"
#include "provisioning/geodata.h"
#include "provisioning/mihomo_provision.h"
#include "provisioning/plugin_package.h"
#include "provisioning/plugin_upgrader.h"
#include "provisioning/xray_provision.h"
