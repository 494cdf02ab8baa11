// What the rest of the service may use of network sharing: the manager the
// App runs, the sharing settings, the device identity and the routes of
// links bound to a sharing exit. Other subsystems include this header only.
#pragma once

#include "network_sharing/network_sharing.h"
#include "network_sharing/sharing_channel.h"
#include "network_sharing/sharing_identity.h"
#include "network_sharing/sharing_routes.h"
#include "network_sharing/sharing_settings.h"
