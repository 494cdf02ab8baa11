/*
 * Tracks downloads by file name behind one mutex and reports a single one, the record most
 * recently set. A download must begin with setGeoProgress(), because the other updates ignore
 * names without a record.
 */
#include "provisioning/download_progress.h"

#include <algorithm>

namespace korb {

void GeoDownloadProgress::setGeoProgress(const std::string& fileName, bool active, std::string stage,
                                         int64_t totalSize) {
  std::lock_guard lk(mu_);
  // Creates the record or reuses the old one. Each call, even for a mere change of stage, resets
  // the byte count and error and makes this file the one reported.
  Record& r = records_[fileName];
  r.active = active;
  r.stage = std::move(stage);
  r.totalSize = totalSize;
  r.downloaded = 0;
  r.error.clear();
  r.order = ++nextOrder_;
}

void GeoDownloadProgress::setGeoProgressTotal(const std::string& fileName, int64_t totalSize) {
  std::lock_guard lk(mu_);
  // find() rather than [] keeps a late update from bringing back a record already cleared.
  if (auto it = records_.find(fileName); it != records_.end()) it->second.totalSize = totalSize;
}

void GeoDownloadProgress::setGeoProgressError(const std::string& fileName, std::string message) {
  std::lock_guard lk(mu_);
  if (auto it = records_.find(fileName); it != records_.end()) it->second.error = std::move(message);
}

void GeoDownloadProgress::addGeoProgressDownloaded(const std::string& fileName, int64_t n) {
  std::lock_guard lk(mu_);
  if (auto it = records_.find(fileName); it != records_.end()) it->second.downloaded += n;
}

void GeoDownloadProgress::clearGeoProgress(const std::string& fileName) {
  std::lock_guard lk(mu_);
  records_.erase(fileName);
}

int64_t downloadPercent(int64_t downloaded, int64_t total) {
  // An unknown total gives 0 and avoids dividing by zero. Otherwise 50 of 200 gives 25, and 250 of
  // 200 gives 125, capped at 100.
  if (total <= 0 || downloaded <= 0) return 0;
  // downloaded × 100 cannot overflow for any size a router stores.
  return std::min<int64_t>(downloaded * 100 / total, 100);
}

nlohmann::json GeoDownloadProgress::GetGeoDownloadStatus() const {
  std::string name;
  Record r;
  {
    // The record is copied under the lock and the JSON built after it, so downloads are not held
    // up. With no records, the name stays empty and r keeps its defaults.
    std::lock_guard lk(mu_);
    auto latest = std::max_element(records_.begin(), records_.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    if (latest != records_.end()) {
      name = latest->first;
      r = latest->second;
    }
  }
  return nlohmann::json{{"active", r.active},        {"file_name", name},
                        {"stage", r.stage},          {"downloaded", r.downloaded},
                        {"total_size", r.totalSize}, {"percent", downloadPercent(r.downloaded, r.totalSize)},
                        {"error", r.error}};
}

GeoDownloadProgress& geoDownloadProgress() {
  // Built on first use, which C++ makes thread-safe, and shared by all callers.
  static GeoDownloadProgress board;
  return board;
}

nlohmann::json GetGeoDownloadStatus() { return geoDownloadProgress().GetGeoDownloadStatus(); }

}  // namespace korb
