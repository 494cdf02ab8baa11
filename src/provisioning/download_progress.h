// What the web UI polls while the service fetches files for its engines:
// one progress record per file being fetched ("geoip.dat", "xray-core", …),
// so two downloads at the same time (an Xray upgrade during a geodata
// download) keep their own counts. The status shows the record whose stage
// was set last.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "provisioning/provisioning_service.h"

namespace korb {

class GeoDownloadProgress {
 public:
  // Starts a stage of fileName's record: sets active, the stage and the
  // expected size (0: unknown); resets the received count and the error.
  void setGeoProgress(const std::string& fileName, bool active, std::string stage, int64_t totalSize);
  // The declared length of the answer, once known; nothing else changes.
  void setGeoProgressTotal(const std::string& fileName, int64_t totalSize);
  void setGeoProgressError(const std::string& fileName, std::string message);
  void addGeoProgressDownloaded(const std::string& fileName, int64_t n);
  // Forgets fileName's record.
  void clearGeoProgress(const std::string& fileName);

  // "active", "file_name", "stage", "downloaded", "total_size", "percent",
  // "error" of the record whose stage was set last; all empty, zero or false
  // when none is kept. One consistent snapshot.
  nlohmann::json GetGeoDownloadStatus() const;

 private:
  struct Record {
    bool active = false;
    std::string stage;
    int64_t totalSize = 0;
    int64_t downloaded = 0;
    std::string error;
    uint64_t order = 0;  // when its stage was set
  };

  mutable std::mutex mu_;  // a leaf lock, never held across I/O
  std::map<std::string, Record> records_;
  uint64_t nextOrder_ = 0;
};

// The service's one board, read by "/api/geo-status".
GeoDownloadProgress& geoDownloadProgress();

// downloaded × 100 / total, truncated and capped at 100; 0 unless both are
// positive.
int64_t downloadPercent(int64_t downloaded, int64_t total);

}  // namespace korb
