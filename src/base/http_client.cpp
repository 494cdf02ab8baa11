#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "base/strings.h"

namespace korb {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  HttpResponse* resp;
  size_t max;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->resp->body.size() + len > s->max) {
    s->tooLarge = true;
    return 0;  // makes curl abort the transfer
  }
  s->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response (after a redirect or 100-continue)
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

std::string proxyForCurl(const std::string& p) {
  // socks5:// means the proxy resolves names, as the engines' proxies expect.
  if (p.starts_with("socks5://")) return "socks5h://" + p.substr(9);
  return p;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
  globalInit();
  CURL* h = curl_easy_init();
  if (!h) return fail("curl: init failed");
  HttpResponse resp;
  Sink sink{&resp, opts_.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opts_.verifyTLS ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opts_.verifyTLS ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (opts_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  std::string proxy = proxyForCurl(opts_.proxy);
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

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (sink.tooLarge) return fail(Error(fmt::format("{} {}: response body too large", req.method, req.url)));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) why += " (Client.Timeout exceeded while awaiting headers)";
    return fail(Error(fmt::format("{} \"{}\": {}", req.method == "GET" ? "Get" : req.method, req.url, why)));
  }
  return resp;
}

}  // namespace korb
