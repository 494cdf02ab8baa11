// Engine releases for tests: the release stand-in executable (a real ELF of
// this build's CPU) with a chosen version, packed the way the projects ship
// it (a zip for Xray, a gzip file for mihomo), served by a loopback HTTPS
// release page with its latest-release redirect and digest files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/mirror_server.h"

namespace korb::testing {

// At least this large: the smallest archive a release check accepts.
inline constexpr size_t kReleaseSize = (size_t{2} << 20) + 4096;

// The stand-in engine reporting version (or "FAIL", "FAIL-IN-PLACE"),
// padded with zeros up to padTo bytes.
std::string releaseEngine(const std::string& version, size_t padTo = kReleaseSize);
// elf with its identification (class, byte order, machine) replaced.
std::string withElfIdentity(std::string elf, int elfClass, int data, int machine);
// A zip archive holding name with content, stored uncompressed.
std::string zipArchive(const std::string& name, const std::string& content);
// One stored entry with the Unix mode (type included) the archive gives it.
struct ZipItem {
  std::string name;
  std::string content;
  uint32_t mode = 0100755;
};
// A zip archive of the items in order (stored uncompressed); a link's
// content is its target, as archivers store one.
std::string zipArchive(const std::vector<ZipItem>& items);
// A zip archive whose entry name unpacks to size zero bytes, deflated
// (about 1 KiB per MiB: 3 GiB fit in 3 MB), its directory declaring declared
// bytes (size when negative): the bomb a hostile mirror serves.
std::string zipOfZeros(const std::string& name, uint64_t size, int64_t declared = -1);
// content in the gzip format, stored uncompressed.
std::string gzipStored(const std::string& content);
// content in the gzip format, compressed.
std::string gzipCompressed(const std::string& content);
std::string sha256Hex(const std::string& data);
// This machine's name for its CPU as the release tables read it (uname -m,
// "mips" made "mipsel" on a little-endian build).
std::string releaseMachine();

class ReleaseServer {
 public:
  enum class Digest { kGood, kBad, kMissing };

  std::string xrayReleases() const { return mirror.url("/xray/releases"); }
  std::string mihomoReleases() const { return mirror.url("/mihomo/releases"); }

  // "latest" redirects to the tag's page.
  void latestXray(const std::string& tag);
  void latestMihomo(const std::string& tag);
  // The Xray archive asset of tag, with its ".dgst" file as digest says.
  void xrayAsset(const std::string& tag, const std::string& asset, const std::string& archive,
                 Digest digest = Digest::kGood);
  void mihomoAsset(const std::string& tag, const std::string& asset, const std::string& archive);

  MirrorServer mirror;
};

}  // namespace korb::testing
