// What the rest of the service may use of network sharing: the manager the
// App runs, the sharing settings and the device identity. Other subsystems
// include this header only.
#pragma once

#include "network_sharing/network_sharing.h"
#include "network_sharing/sharing_identity.h"
#include "network_sharing/sharing_settings.h"
