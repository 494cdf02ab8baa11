// One request of the HTTP front as the handlers see it, and the answer they
// build. Both are plain values: the server fills the request once its head
// and body are in, and turns the answer into bytes on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korb {

class StopSignal;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What let a request through the access gate.
enum class Admission {
  None,   // no gate ran, or nothing but a path or method open to all
  LuCI,   // a trusted request of the LuCI pages
  Token,  // a valid mobile session token
};

// Where the client sits, as the listener judged it for the request: on the
// router or its inner side (LAN bridges, guest networks, VPN tunnels), or
// anywhere else (the WAN side, and any connection the service's own child
// processes made). Trusted peers keep connection slots and logins that
// strangers cannot use up.
enum class Peer {
  Untrusted,
  Trusted,
};

struct WebRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  HeaderList headers;
  HeaderList params;  // the query's pairs in order, decoded ("+" is a blank)
  std::string body;
  std::string remoteAddr;
  Peer peer = Peer::Untrusted;
  // A stranger because one of the service's own processes made the
  // connection, whatever its address says.
  bool byServiceChild = false;
  Admission admission = Admission::None;
  // The most body bytes this request may bring, when the gate allows fewer
  // than the listener does; 0 leaves the listener's limit.
  size_t maxBody = 0;
  // For long work: fires when the client closes its connection before the
  // answer, so the work can end early; null where nobody watches.
  const StopSignal* gone = nullptr;
  // When its head came in: a wait the request is promised (an owner's turn
  // at the engine) counts from here, also the time spent queued for a
  // thread. None where no server received it.
  std::optional<std::chrono::steady_clock::time_point> arrivedAt;

  // The first value of a header (names in any letter case); "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first value of a query key; "" when absent.
  std::string param(std::string_view key) const;
  // Replaces params with the pairs of a raw query (the part after "?").
  // Pairs whose escapes are malformed or that hold ";" are left out.
  void setQuery(std::string_view rawQuery);
};

class WebResponse {
 public:
  // -1 until someone sets it; the server sends 200 then.
  int status = -1;
  HeaderList headers;
  // The body when it is the response's own text.
  std::string body;

  // Sets a header, replacing any of the same name.
  void setHeader(std::string_view name, std::string value);
  // Adds a header beside any of the same name.
  void addHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  void setContent(std::string text, std::string_view contentType);
  // A body shared by every answer that sends it: never copied, kept alive
  // until the last connection has sent it.
  void setSharedContent(std::shared_ptr<const std::string> text, std::string_view contentType);
  // A body that lives as long as the program (compiled-in files).
  void setStaticContent(std::string_view text, std::string_view contentType);
  void setRedirect(std::string location, int status = 302);

  // The body whichever way it is held.
  std::string_view content() const;
  const std::shared_ptr<const std::string>& shared() const { return shared_; }
  bool isStatic() const { return static_.data() != nullptr; }

 private:
  std::shared_ptr<const std::string> shared_;
  std::string_view static_;
};

}  // namespace korb
