// Server records the configuration, share-link and view tests share: one
// deployed server with an account of every protocol.
#pragma once

#include <string>

#include "core/store/records.h"

namespace korb::testing {

inline constexpr const char* kRealityPrivate = "8AmR3vrDozfAEO5KhlMoL2ceh0qnlsEp04AINUDpgEs";
inline constexpr const char* kRealityPublic = "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";
inline constexpr const char* kFingerprint = "5f3a0c8e1b2d4f6071829304a5b6c7d8e9f00112233445566778899aabbccdde";

inline SelfHostedLink fixtureLink(int32_t id, const std::string& protocol, int32_t port, const std::string& uuid) {
  SelfHostedLink l;
  l.id = id;
  l.name = protocol + " 账号";
  l.protocol = protocol;
  l.port = port;
  l.uuid = uuid;
  l.remoteId = uuid;
  l.nodeId = 100 + id;
  return l;
}

// A deployed server without links: REALITY keys, short ID, self-signed TLS
// for its IP address with a recorded fingerprint.
inline SelfHostedServer fixtureServer() {
  SelfHostedServer s;
  s.id = 3;
  s.name = "东京";
  s.host = "203.0.113.9";
  s.sshUser = "root";
  s.sshPort = 22;
  s.xrayPort = 443;
  s.sni = "www.example.com";
  s.status = "ready";
  s.realityPrivateKey = kRealityPrivate;
  s.realityPublicKey = kRealityPublic;
  s.shortId = "a1b2c3d4";
  s.tlsFingerprint = kFingerprint;
  s.nextLinkId = 13;
  return s;
}

// The same server with one account of each protocol (two of "vless").
inline SelfHostedServer fixtureServerWithEveryProtocol() {
  SelfHostedServer s = fixtureServer();
  s.links = {
      fixtureLink(1, "vless", 0, "0b1e3c5d-7f90-4a2b-8c4d-6e8f0a1b2c3d"),
      fixtureLink(2, "vless-tls", 8443, "1c2d3e4f-5061-4728-9a3b-4c5d6e7f8091"),
      fixtureLink(3, "vmess", 10086, "2d3e4f50-6172-4839-8a4b-5c6d7e8f9012"),
      fixtureLink(4, "vmess-tls", 10443, "3e4f5061-7283-494a-8b5c-6d7e8f901223"),
      fixtureLink(5, "trojan", 2443, "4f506172-8394-4a5b-9c6d-7e8f90122334"),
      fixtureLink(6, "ss", 8388, "50617283-94a5-4b6c-8d7e-8f9012233445"),
      fixtureLink(7, "socks5", 1080, "61728394-a5b6-4c7d-9e8f-901223344556"),
      fixtureLink(8, "http", 8080, "728394a5-b6c7-4d8e-8f90-122334455667"),
      fixtureLink(9, "https", 8444, "8394a5b6-c7d8-4e9f-9012-233445566778"),
      fixtureLink(10, "hysteria2", 443, "94a5b6c7-d8e9-4fa0-8123-344556677889"),
      fixtureLink(11, "wireguard", 51820, "a5b6c7d8-e9fa-40b1-9234-45566778899a"),
      fixtureLink(12, "vless", 0, "b6c7d8e9-fa0b-41c2-8345-566778899aab"),
  };
  s.links[6].username = "alice";
  s.links[10].clientPrivateKey = "MLAOGW5AGnWEMHa63UfnvpBloQFrVzxWietu/I/MF1E=";
  s.links[10].clientPublicKey = "puQoFn0jqoStD0i137DYfIsBxFkxq3Y+uNbnIfsZmkk=";
  s.links[10].clientAddress = "10.66.0.3";
  return s;
}

}  // namespace korb::testing
