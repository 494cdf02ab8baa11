// The geodata files on the router's own storage: what makes a file the
// enhanced edition (a size threshold and a marker category, found by a
// streamed scan), which file systems live in RAM, and the copies, unpacking
// and links that put a file at its target without costing memory when it
// need not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korb {

// 6 MiB: the enhanced edition of either file is larger than any standard one.
inline constexpr int64_t kGeoDataMinSize = int64_t{6} << 20;

// The category an enhanced file holds ("FACEBOOK" in geoip.dat,
// "GEOLOCATION-!CN" in geosite.dat); "" for other names.
std::string_view geoDataMarker(std::string_view fileName);

// Whether the file holds marker anywhere; an empty marker is always held, a
// file that cannot be opened never. Streams the file through one buffer, so
// a marker that spans two reads is found too.
bool fileContainsMarker(const std::string& path, std::string_view marker);

// The file's size, or -1 when it cannot be examined (links followed).
int64_t geoFileSize(const std::string& path);

// The enhanced edition of fileName: at least threshold bytes and holding
// fileName's marker.
bool isValidGeoFile(const std::string& path, std::string_view fileName, int64_t threshold = kGeoDataMinSize);

// True when path's file system is readable and is neither tmpfs nor ramfs;
// false for a missing path.
bool isPersistentGeoFile(const std::string& path);

// Both exist with the same size and are the same file or hash alike.
bool sameFileContent(const std::string& a, const std::string& b);

// Copies source over destination through a ".geo-copy-" temporary beside it
// (mode 0644), renamed into place; nothing is left behind either way.
Status copyGeoFile(const std::string& source, const std::string& destination);

// Unpacks the gzip file source to destination + ".tmp" with mode, then
// renames it over destination; the temporary goes away on failure. More
// than maxBytes of output (when positive) fails the unpacking.
Status gunzipFile(const std::string& source, const std::string& destination, mode_t mode, int64_t maxBytes = 0);

// Makes target a symbolic link to candidate's real file when that is a
// regular enhanced file that reads as a list of records, unless target is a
// valid file with other content (a newer download is kept). True when
// target links to it afterwards.
bool reuseGeoDataFile(std::string_view fileName, const std::string& candidate, const std::string& target,
                      int64_t threshold);

// reuseGeoDataFile for the first candidate (dir + "/" + fileName, in order)
// that lies on persistent storage and can be linked.
bool reusePersistentGeoData(std::string_view fileName, const std::string& target, const std::vector<std::string>& dirs,
                            int64_t threshold);

}  // namespace korb
