/*
 * Sends requests to one base address and turns the answers into data or an error text. doRequest
 * checks the request, streams the body under a cap, then opens the envelope and parses its data.
 * ProxyGet leaves the envelope closed and hands on status and body. Both pass errors of the
 * exchange through sanitizeError before returning them.
 */
#include "subscriptions/center_client.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/strings.h"
#include "core/links/link_url.h"
#include "subscriptions/center_envelope.h"

namespace korb {

namespace {

// An HTTP token: the characters a method may hold.
bool isToken(std::string_view s) {
  // all_of holds for an empty range, so the empty method needs its own refusal.
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Name and value must not refer into headers, because the erase comes before they are read for the
// append.
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return asciiLower(h.first) == asciiLower(name); });
  headers.emplace_back(name, value);
}

}  // namespace

CenterClient NewCenterClient(const std::string& centerURL, const std::string& caFile) {
  HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(15);
  opts.caFile = caFile;
  opts.maxBody = kCenterMaxBody;
  return CenterClient(centerURL, "", opts);
}

Status CenterClient::doRequest(std::string_view method, std::string_view path, const HttpHeaders& headers,
                               const nlohmann::json* request, nlohmann::json* data, const StopSignal* cancel) const {
  HttpRequest req;
  if (request) {
    // dump throws when a string in the value is not valid UTF-8.
    try {
      req.body = request->dump();
    } catch (const nlohmann::json::exception& e) {
      return fail(errorf("序列化请求失败: %w", Error(e.what())));
    }
  }
  req.method = std::string(method);
  req.url = urlFor(path);
  req.cancel = cancel;
  if (!isToken(method)) return fail(errorf("创建请求失败: %w", Error(strf("无效的请求方法 %q", method))));
  if (auto u = parseURL(req.url); !u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return fail(errorf("创建请求失败: %w", Error("无效的中心服务地址")));
  }
  req.headers = {{"Content-Type", "application/json"}};
  if (!deviceToken_.empty()) req.headers.emplace_back("X-Device-Token", deviceToken_);
  for (const auto& [name, value] : headers) setHeader(req.headers, name, value);

  // The answer's head arrived once the body starts: a failure after that is
  // one of reading, as it would be for a reader of a body stream.
  bool started = false;
  bool tooLarge = false;
  std::string body;
  HttpBodySink sink;
  sink.onStart = [&](long, int64_t length) {
    started = true;
    if (length > static_cast<int64_t>(kCenterMaxBody)) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  sink.onChunk = [&](std::string_view chunk) -> Status {
    // A declared length may be absent, so the bytes that arrive are counted as well.
    if (body.size() + chunk.size() > kCenterMaxBody) {
      tooLarge = true;
      return fail("too large");
    }
    body.append(chunk);
    return {};
  };
  auto sent = http_.stream(req, sink);
  // Comes before the look at sent, since a refusal by the callbacks would otherwise read as a
  // transport failure.
  if (tooLarge) return fail(errorf("读取响应失败: %w", Error(strf("响应内容超过 %d 字节上限", kCenterMaxBody))));
  if (!sent) {
    if (started) return fail(errorf("读取响应失败: %w", sanitizeError(sent.error())));
    return fail(sanitizeError(errorf("请求失败: %w", sent.error())));
  }

  auto envelope = readCenterEnvelope(body);
  if (!envelope) return fail(errorf("解析响应失败: %w", envelope.error()));
  if (envelope->code != 0) return fail(strf("API错误: %s (code=%d)", envelope->message, envelope->code));
  // Without a "data" member *data keeps its old value, also for a body of plain null, which counts
  // as code 0.
  if (data && envelope->data) {
    auto parsed = jsonf::readText(*envelope->data);
    if (!parsed) return fail(errorf("解析数据失败: %w", Error("无效的 JSON")));
    *data = std::move(*parsed);
  }
  return {};
}

Result<CenterReply> CenterClient::ProxyGet(std::string_view path) const {
  HttpRequest req{"GET", urlFor(path), {{"X-Device-Token", deviceToken_}}, {}};
  auto res = http_.send(req);
  if (!res) return fail(sanitizeError(errorf("请求失败: %w", res.error())));
  return CenterReply{res->status, std::move(res->body)};
}

Error CenterClient::sanitizeError(const Error& err) const {
  std::string text = err.message();
  if (!baseURL_.empty()) {
    for (size_t at = text.find(baseURL_); at != std::string::npos; at = text.find(baseURL_, at)) {
      text.erase(at, baseURL_.size());
    }
  }
  return Error(std::move(text));
}

}  // namespace korb
