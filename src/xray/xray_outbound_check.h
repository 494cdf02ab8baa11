// What the engine demands of a node outbound before it loads a file. The
// link readers pass some values on as they stand (a port text such as
// "443/ws", a vmess payload without an address), and the engine refuses the
// whole file for one such outbound, so nothing is proxied for anyone. These
// checks keep a bad node out of the file instead.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/store/records.h"
#include "xray/xray_outbounds.h"

namespace korb {

// Fails with the reason, in the log's words, when the engine would refuse the
// outbound: a server address that is missing or not a text, a port outside
// 1–65535 or not a number, a user ID or password it requires left empty, an
// alterId that is not a number, a shadowsocks cipher it does not know.
// It also fails for a transport the engine does not know, for REALITY over
// a transport that cannot carry it, and for a server that is neither a DNS
// name nor an IP address (server_host.h).
Status checkXrayOutbound(const Outbound& outbound);

// The check above, then every value the engine parses held to the engine's
// own rule (the table in the source names where each rule comes from): a
// value the node cannot work without (a user ID, a REALITY public key, a
// shadowsocks 2022 key) fails the node; any other one (a fingerprint, a
// flow, an xhttp mode, a REALITY short ID, a hysteria2 bandwidth) is
// dropped from this node alone, with a log line naming it. A bandwidth the
// engine takes is written in its form, the server's name in its one form
// (lower case, ASCII) and an IP address without brackets. A text field of
// a vmess payload that holds a number is written as its text; one that
// holds a list or a map is dropped. The transport "gun" is written as
// "grpc", and an ALPN item only a server may name goes alone.
Status fitXrayOutbound(Outbound& outbound, const ProxyNode& node);

// The node's outbound as the engine accepts it, or why there is none (the
// link cannot be read, or a value fails the checks above). A refusal is
// logged with the node's name.
Result<Outbound> usableOutbound(const ProxyNode& node);
// The same from the node's link read once (trimmed).
Result<Outbound> usableOutbound(const ProxyNode& node, const LinkForm& form);

}  // namespace korb
