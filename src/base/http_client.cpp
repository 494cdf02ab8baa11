#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/strings.h"

namespace korb {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request on the way: where its body goes and why it may have ended
// early.
struct Transfer {
  CURL* handle = nullptr;
  HttpResponse resp;
  size_t maxBody = 0;
  const HttpBodySink* sink = nullptr;  // null: the body is kept in resp
  const StopSignal* cancel = nullptr;

  bool started = false;   // the sink has been told the status
  bool unwanted = false;  // the sink declined the body
  // The last head received was whole: a time-out after it came while the
  // body was being read. A redirect that is followed starts a new head.
  bool headDone = false;
  bool followRedirects = false;
  long headStatus = 0;
  bool tooLarge = false;
  bool cancelled = false;
  std::optional<Error> sinkError;

  int64_t declaredLength() const {
    curl_off_t len = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
    return static_cast<int64_t>(len);
  }
  long currentStatus() const {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // Tells the sink about the answer once; false when it wants no body.
  bool start() {
    if (started) return !unwanted;
    started = true;
    const std::string encoding = resp.header("content-encoding");
    const bool encoded = sink->decoded && !encoding.empty() && !equalFoldASCII(encoding, "identity");
    unwanted = !sink->onStart || !sink->onStart(currentStatus(), encoded ? -1 : declaredLength());
    return !unwanted;
  }
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->sink) {
    if (!t->start()) return 0;  // makes curl end the transfer
    if (!t->sink->onChunk) return len;
    if (auto st = t->sink->onChunk(std::string_view(data, len)); !st) {
      t->sinkError = st.error();
      return 0;
    }
    return len;
  }
  if (t->resp.body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->stopped()) {
    t->cancelled = true;
    return 1;  // CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  HttpResponse* resp = &t->resp;
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response (after a redirect or 100-continue)
    t->headDone = false;
    const size_t space = line.find(' ');
    t->headStatus = space == std::string_view::npos ? 0 : parseDecimalInt(line.substr(space + 1, 3)).value_or(0);
    return len;
  }
  if (trimChars(line, "\r\n").empty()) {
    const bool interim = t->headStatus >= 100 && t->headStatus < 200;
    const bool redirected = t->followRedirects && t->headStatus >= 300 && t->headStatus < 400;
    t->headDone = !interim && !redirected;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = asciiLower(line.substr(0, colon));
  // Blanks and tabs around the value are not part of it; the line ends in CRLF.
  const std::string_view value = trimChars(line.substr(colon + 1), " \t\r\n");
  resp->headers.emplace_back(std::move(name), std::string(value));
  return len;
}

// Runs the transfer on a multi handle, so the wait for the network can
// also watch the stop signal's descriptor and end the moment it fires.
CURLcode runTransfer(CURL* h, Transfer& t) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  curl_waitfd stopFd{};
  unsigned stopFds = 0;
  if (t.cancel) {
    stopFd.fd = t.cancel->pollFd();
    stopFd.events = CURL_WAIT_POLLIN;
    stopFds = stopFd.fd >= 0 ? 1 : 0;
  }
  // Without the descriptor the progress callback looks at the signal; the
  // wait is sliced so that it runs.
  const int sliceMs = t.cancel && stopFds == 0 ? 100 : 1000;
  CURLcode rc = CURLE_OK;
  int running = 1;
  while (running) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) break;
    if (t.cancel && t.cancel->stopped()) {
      t.cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // libcurl shortens the wait to its own next time-out.
    if (curl_multi_poll(m, stopFds ? &stopFd : nullptr, stopFds, sliceMs, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return rc;
}

std::string proxyForCurl(const std::string& p) {
  // socks5:// means the proxy resolves names, as the engines' proxies expect.
  if (p.starts_with("socks5://")) return "socks5h://" + p.substr(9);
  return p;
}

bool isHTTPS(std::string_view url) { return equalFoldASCII(url.substr(0, 8), "https://"); }

std::string verb(const HttpRequest& req) { return req.method == "GET" ? "Get" : req.method; }

Result<HttpResponse> perform(const HttpClientOptions& opts, const HttpRequest& req, const HttpBodySink* sink) {
  if (opts.httpsOnly && !isHTTPS(req.url)) {
    return fail(Error(fmt::format("{} \"{}\": 仅允许 https 地址", verb(req), req.url)));
  }
  globalInit();
  CURL* h = curl_easy_init();
  if (!h) return fail("curl: init failed");
  Transfer t;
  t.handle = h;
  t.maxBody = opts.maxBody;
  t.sink = sink;
  t.cancel = req.cancel;
  t.followRedirects = opts.followRedirects;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // "Name:" alone would make curl drop the header; "Name;" sends it empty.
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }

  const char* protocols = opts.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opts.verifyTLS ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opts.verifyTLS ? 2L : 0L);
  if (!opts.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
  // A streamed body is counted against its declared length, which only
  // holds for the bytes as sent, unless its reader asks for it decoded.
  if (!sink) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  } else if (sink->decoded) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  }
  if (req.cancel) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  if (opts.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (opts.connectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
  }
  std::string proxy = proxyForCurl(opts.proxy);
  // An empty proxy string turns off proxies taken from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  CURLcode rc = runTransfer(h, t);
  if (rc == CURLE_OK || t.unwanted) t.resp.status = t.currentStatus();
  // An empty body still has an answer the sink must hear about.
  if (rc == CURLE_OK && sink) t.start();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (t.sinkError) return fail(std::move(*t.sinkError));
  if (t.unwanted) return std::move(t.resp);
  if (t.tooLarge) return fail(Error(fmt::format("{} {}: response body too large", req.method, req.url)));
  if (t.cancelled) return fail(Error(fmt::format("{} \"{}\": 请求已取消", verb(req), req.url)));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      why += t.headDone ? " (Client.Timeout or context cancellation while reading body)"
                        : " (Client.Timeout exceeded while awaiting headers)";
    }
    return fail(Error(fmt::format("{} \"{}\": {}", verb(req), req.url, why)));
  }
  return std::move(t.resp);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) const { return perform(opts_, req, nullptr); }

Result<HttpResponse> HttpClient::stream(const HttpRequest& req, const HttpBodySink& sink) const {
  return perform(opts_, req, &sink);
}

}  // namespace korb
