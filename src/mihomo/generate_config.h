// Writing mihomo.yaml before a start of the engine: the DNS port moved off
// a port someone else holds, the asset directory prepared, the document
// built and written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/app/shared_config.h"
#include "mihomo/config_document.h"
#include "mihomo/geodata_links.h"

namespace korb::mihomo {

// Free for the engine's DNS server: TCP on loopback and UDP on every address
// (the router's mDNS daemon usually holds 5353 over UDP only).
bool isPortAvailable(int64_t port);

// Moves clash.dnsPort, in memory only, to the first free port among it and
// the nine above it; leaves it when all ten are taken.
void resolveDNSPort(SharedConfig& cfg);

// Moves the DNS port, prepares the asset directory (a failure is logged:
// the engine then downloads what it lacks), builds the document from the
// settings as they are then and writes it to clash.configPath (under env's
// root) with mode 0600: it holds the nodes' credentials and the controller
// secret. The exits the build had to replace go to lostExits, the places
// of the nodes with an entry, in the file's order, to entryNodes, when
// given.
Status GenerateConfig(const Env& env, SharedConfig& settings, const MihomoInputs& in,
                      const GeoDataEnsurer& ensureGeoData, std::vector<std::string>* lostExits = nullptr,
                      std::vector<uint32_t>* entryNodes = nullptr);

}  // namespace korb::mihomo
