// Every file the service fetches for its engines comes through here. A
// download is checked before anything uses it: https only, with the server's
// certificate verified; a size cap for its kind; the SHA-256 digest that the
// server publishes beside the file ("NAME.sha256sum"), when there is one. The
// body is staged privately (StagedFile) and reaches its place only when the
// caller commits it after its own checks. Engine releases publish theirs as
// "NAME.dgst", one "SHA2-256= <hex>" line among other algorithms'.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/http_client.h"
#include "core/engine/kernel.h"
#include "provisioning/download_progress.h"
#include "provisioning/provisioning_service.h"
#include "provisioning/staged_file.h"

namespace korb {

struct Config;

// How long the engines' loopback HTTP proxy (internalProxyAddress) has to
// answer before a download goes direct.
inline constexpr auto kInternalProxyProbe = std::chrono::seconds(1);

// The largest file of each kind the service accepts.
inline constexpr int64_t kGeoDataMaxBytes = int64_t{64} << 20;
// A published digest is one line; anything longer is not one.
inline constexpr size_t kDigestMaxBytes = 4096;

// Carried by the error of a download the server answered with a status
// other than 200.
struct HttpStatusDetail {
  long status = 0;
};

struct DownloadRequest {
  std::string url;
  std::string destination;  // where the file will live once committed
  std::chrono::milliseconds timeout{0};
  int64_t maxBytes = 0;
  // Appended to url for the published digest.
  std::string digestSuffix = ".sha256sum";
};

class Downloader {
 public:
  explicit Downloader(DownloadSettings settings = {}, GeoDownloadProgress* progress = &geoDownloadProgress());

  // A client with the given overall time-out that goes through the internal
  // proxy when it accepts a connection within 1 s, else directly; asked once,
  // when the client is made, and logged either way.
  HttpClient makeProxyAwareClient(std::chrono::milliseconds timeout) const;

  // The plain download: direct, no progress. Errors: "HTTP请求失败: %w",
  // "HTTP状态码: %d", "创建文件失败: %w", "写入文件失败: %w",
  // "读取数据失败: %w", and those of the size and digest checks.
  Result<StagedFile> downloadFile(const DownloadRequest& req, const CallContext& ctx) const;
  // Through makeProxyAwareClient, feeding progressName's record with the
  // declared length and every chunk received.
  Result<StagedFile> downloadFileWithProgress(const DownloadRequest& req, const std::string& progressName,
                                              const CallContext& ctx) const;

  GeoDownloadProgress& progress() const { return *progress_; }
  const DownloadSettings& settings() const { return settings_; }

 private:
  HttpClient directClient(std::chrono::milliseconds timeout) const;
  Result<StagedFile> fetch(const HttpClient& client, const DownloadRequest& req, const std::string& progressName,
                           const CallContext& ctx) const;

  DownloadSettings settings_;
  GeoDownloadProgress* progress_;
};

// The digest in the text of a NAME.sha256sum file ("<64 hex digits>  NAME"),
// lower-cased; empty when the text is not such a line.
std::string parseSha256Sum(std::string_view text);
// The SHA-256 in a published digest file: a sha256sum line, or the
// "SHA2-256= <hex>" line of a ".dgst" file; lower-cased, "" when neither.
std::string parsePublishedDigest(std::string_view text);

}  // namespace korb
