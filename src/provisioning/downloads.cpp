/*
 * Fetches one file over HTTPS into a staging file and hands it back uncommitted, so the
 * destination's content is untouched until the caller commits. The two public downloads differ in
 * the client they build and in whether they name a progress record; fetch does the rest. Its order
 * matters: the published digest is read before the body, the sink hashes the body while writing
 * it, and the two digests are compared at the end. BodyState carries what the sink's callbacks saw
 * back to fetch, which looks at it before the client's own result.
 */
#include "provisioning/downloads.h"

#include <algorithm>
#include <optional>

#include "base/sha256.h"
#include "base/strings.h"
#include "core/app/config.h"
#include "core/engine/engine_process.h"
#include "core/system/logger.h"

namespace korb {
namespace {

constexpr auto kDigestTimeout = std::chrono::seconds(15);

// Why a call must not start another request, or nothing.
std::optional<Error> contextEnded(const CallContext& ctx) {
  // done() is true for a stop as well: the stop is asked after it, so one
  // that comes between the two looks is not taken for a time-out.
  if (!ctx.done()) return std::nullopt;
  if (ctx.cancel && ctx.cancel->stopped()) return Error("下载已取消");
  return Error("下载超时");
}

// A limit of zero or less sets no bound of its own, leaving just the call's time. A 15 s limit
// with 4 s remaining gives 4 s.
std::chrono::milliseconds within(std::chrono::milliseconds limit, const CallContext& ctx) {
  auto left = ctx.remaining();
  return limit.count() > 0 ? std::min(limit, left) : left;
}

// The suffix goes before a query or fragment, so that it extends the path: with ".sha256sum",
// "/a.dat?x=1" becomes "/a.dat.sha256sum?x=1".
std::string digestURL(const std::string& url, const std::string& suffix) {
  size_t q = url.find_first_of("?#");
  if (q == std::string::npos) return url + suffix;
  return url.substr(0, q) + suffix + url.substr(q);
}

// The digest the server publishes beside url: its value, "" when the server
// has none (404 or 410), or why it could not be read.
Result<std::string> publishedDigest(const HttpClientOptions& base, const DownloadRequest& dl, const CallContext& ctx) {
  // Copying the body client's options sends this request by the same route, with the same TLS
  // settings.
  HttpClientOptions opts = base;
  opts.timeout = within(kDigestTimeout, ctx);
  opts.maxBody = kDigestMaxBytes;
  HttpRequest req{"GET", digestURL(dl.url, dl.digestSuffix), {}, {}, ctx.cancel};
  auto resp = HttpClient(opts).send(req);
  if (!resp) return fail(errorf("获取校验文件失败: %w", resp.error()));
  // Only these two answers let a download go on without a digest; a failed request or another
  // status ends it, so an outage does not skip the check.
  if (resp->status == 404 || resp->status == 410) return std::string();
  if (resp->status != 200) return fail(errorf("获取校验文件失败: HTTP状态码: %d", static_cast<int64_t>(resp->status)));
  std::string digest = parsePublishedDigest(resp->body);
  if (digest.empty()) return fail(strf("校验文件格式无效: %s", req.url));
  return digest;
}

// What the body sink learns on the way.
struct BodyState {
  // Borrowed from fetch, whose staged file outlives the stream call.
  StagedFile* file = nullptr;
  Sha256 sha;
  int64_t maxBytes = 0;
  long status = 0;
  int64_t declared = -1;
  bool started = false;
  // Kept here because onStart can only answer false, which carries no reason.
  bool tooLarge = false;
  std::optional<Error> writeError;
};

Error tooLargeError(int64_t maxBytes) { return Error(strf("文件超过大小上限 (%d 字节)", maxBytes)); }

}  // namespace

std::string parseSha256Sum(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isASCIISpace(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && isHexDigit(text[j])) ++j;
  bool endsToken = j == text.size() || isASCIISpace(text[j]);
  // The whole hex run must be 64 long, so a 128-digit SHA-512 value is refused, not cut to its
  // first half.
  if (j - i != 64 || !endsToken) return "";
  return asciiLower(text.substr(i, 64));
}

std::string parsePublishedDigest(std::string_view text) {
  if (std::string d = parseSha256Sum(text); !d.empty()) return d;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        trimSpace(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    for (std::string_view key : {"SHA2-256=", "SHA256="}) {
      // The first line with either key decides: a malformed value there gives "" without a look at
      // later lines. Spaces after "=" are skipped by parseSha256Sum.
      if (line.substr(0, key.size()) == key) return parseSha256Sum(line.substr(key.size()));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return "";
}

DownloadSettings DownloadSettings::fromConfig(const Config& cfg, const Env& env) {
  DownloadSettings s;
  const DownloadConfig& d = cfg.downloads;
  // An empty setting leaves the default of DownloadSettings in place.
  if (!d.caFile.empty()) s.caFile = env.fixed(d.caFile);
  if (!d.xrayReleaseUrl.empty()) s.xrayReleases = d.xrayReleaseUrl;
  if (!d.mihomoReleaseUrl.empty()) s.mihomoReleases = d.mihomoReleaseUrl;
  return s;
}

// A null progress falls back to the shared board. The board is not owned and must outlive the
// downloader.
Downloader::Downloader(DownloadSettings settings, GeoDownloadProgress* progress)
    : settings_(std::move(settings)), progress_(progress ? progress : &geoDownloadProgress()) {}

HttpClient Downloader::directClient(std::chrono::milliseconds timeout) const {
  HttpClientOptions o;
  o.timeout = timeout;
  o.httpsOnly = true;
  o.verifyTLS = true;
  o.caFile = settings_.caFile;
  return HttpClient(o);
}

HttpClient Downloader::makeProxyAwareClient(std::chrono::milliseconds timeout) const {
  // Starting from the direct client's options keeps https only, certificate checks and the CA file
  // in force through the proxy too.
  HttpClientOptions o = directClient(timeout).options();
  // Downloads may reach release sites that only a proxy node can.
  const std::string& proxy = settings_.internalProxy;
  if (proxy.empty() || !dialTCP(proxy, kInternalProxyProbe)) {
    KLOG("[下载] 内部代理不可用，直连下载（GitHub 可能无法访问）");
    return HttpClient(o);
  }
  KLOG("[下载] 使用内部 HTTP 代理: %s", proxy);
  o.proxy = "http://" + proxy;
  return HttpClient(o);
}

Result<StagedFile> Downloader::downloadFile(const DownloadRequest& req, const CallContext& ctx) const {
  // The empty name turns off every progress call in the sink.
  return fetch(directClient(req.timeout), req, "", ctx);
}

Result<StagedFile> Downloader::downloadFileWithProgress(const DownloadRequest& req, const std::string& progressName,
                                                        const CallContext& ctx) const {
  return fetch(makeProxyAwareClient(req.timeout), req, progressName, ctx);
}

Result<StagedFile> Downloader::fetch(const HttpClient& client, const DownloadRequest& req,
                                     const std::string& progressName, const CallContext& ctx) const {
  if (auto ended = contextEnded(ctx)) return fail(errorf("HTTP请求失败: %w", *ended));
  // What an earlier download of this file left when it was killed goes
  // first, so crashes do not pile up bodies in /tmp.
  if (int stale = removeStaleStaging(req.destination); stale > 0) {
    KLOG("[下载] 已清理 %d 处中断下载的残留: %s", stale, req.destination);
  }
  // Staged first: a place that cannot take the file costs no request.
  auto staged = StagedFile::create(req.destination);
  if (!staged) return fail(staged.error());
  auto expected = publishedDigest(client.options(), req, ctx);
  if (!expected) return fail(expected.error());
  // The digest request may have used up the time, or a stop may have come during it, so this is
  // asked again before the larger request.
  if (auto ended = contextEnded(ctx)) return fail(errorf("HTTP请求失败: %w", *ended));

  BodyState body;
  body.file = &*staged;
  body.maxBytes = req.maxBytes;
  HttpBodySink sink;
  sink.onStart = [&](long status, int64_t length) {
    body.started = true;
    body.status = status;
    body.declared = length;
    // Refusing the body here keeps an error page out of the staged file and the hash.
    if (status != 200) return false;
    // A declared length over the cap ends the download before a byte is written; an unknown one
    // passes and is caught by the count in onChunk.
    if (body.maxBytes > 0 && length > body.maxBytes) {
      body.tooLarge = true;
      return false;
    }
    if (length > 0 && !progressName.empty()) progress_->setGeoProgressTotal(progressName, length);
    return true;
  };
  sink.onChunk = [&](std::string_view chunk) -> Status {
    // Tested before the write, so the staged file never grows past the cap: with a cap of 100 and
    // 90 written, a chunk of 10 passes and one of 11 fails.
    if (body.maxBytes > 0 && body.file->size() + static_cast<int64_t>(chunk.size()) > body.maxBytes) {
      body.tooLarge = true;
      return fail(tooLargeError(body.maxBytes));
    }
    if (auto st = body.file->write(chunk); !st) {
      body.writeError = errorf("写入文件失败: %w", st.error());
      return fail(*body.writeError);
    }
    // Hashed only after a successful write, so the digest covers the bytes handed to the file.
    body.sha.update(chunk);
    if (!progressName.empty()) progress_->addGeoProgressDownloaded(progressName, static_cast<int64_t>(chunk.size()));
    return {};
  };

  HttpClientOptions opts = client.options();
  // Worked out anew, since the digest request has spent part of the call's time.
  opts.timeout = within(req.timeout, ctx);
  HttpRequest httpReq{"GET", req.url, {}, {}, ctx.cancel};
  auto resp = HttpClient(opts).stream(httpReq, sink);
  // The sink's own reasons go first, as they name the cause more exactly than the client's error
  // for a transfer the sink broke off.
  if (body.tooLarge) return fail(errorf("读取数据失败: %w", tooLargeError(body.maxBytes)));
  if (body.writeError) return fail(*body.writeError);
  if (!resp) {
    // Once the headers were in, what failed was reading the body.
    return fail(errorf(body.started ? "读取数据失败: %w" : "HTTP请求失败: %w", resp.error()));
  }
  if (resp->status != 200) {
    return fail(
        errorf("HTTP状态码: %d", static_cast<int64_t>(resp->status)).withDetail(HttpStatusDetail{resp->status}));
  }
  if (auto st = staged->finish(); !st) return fail(errorf("写入文件失败: %w", st.error()));
  if (!expected->empty()) {
    std::string got = body.sha.hexDigest();
    if (got != *expected) return fail(strf("SHA-256 校验失败: 期望 %s, 实际 %s", *expected, got));
  }
  // Ownership moves to the caller; body.file must not be used after this.
  return std::move(*staged);
}

}  // namespace korb
