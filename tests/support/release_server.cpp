#include "support/release_server.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

#include "base/command.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/strf.h"
#include "base/strings.h"
#include "provisioning/binary_arch.h"

namespace korb::testing {
namespace {

void le16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

// What a local and a central header share: version needed, flags, method,
// time, date, CRC, both sizes, the name's length and no extra field.
void sharedZipFields(std::string& out, uint16_t method, uint32_t crc, uint32_t packed, uint32_t size,
                     const std::string& name) {
  le16(out, 20);
  le16(out, 0);
  le16(out, method);
  le16(out, 0);
  le16(out, 0x21);
  le32(out, crc);
  le32(out, packed);
  le32(out, size);
  le16(out, static_cast<uint32_t>(name.size()));
  le16(out, 0);
}

struct PackedEntry {
  std::string name;
  std::string data;  // as stored in the archive
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t size = 0;  // as the headers declare it
  uint32_t mode = 0100755;
};

std::string packZip(const std::vector<PackedEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const auto offset = static_cast<uint32_t>(out.size());
    const auto packed = static_cast<uint32_t>(e.data.size());
    le32(out, 0x04034b50);
    sharedZipFields(out, e.method, e.crc, packed, e.size, e.name);
    out += e.name;
    out += e.data;
    le32(central, 0x02014b50);
    le16(central, 0x031e);  // made on Unix
    sharedZipFields(central, e.method, e.crc, packed, e.size, e.name);
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le32(central, e.mode << 16);
    le32(central, offset);
    central += e.name;
  }
  const auto centralAt = static_cast<uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<uint32_t>(entries.size()));
  le16(out, static_cast<uint32_t>(entries.size()));
  le32(out, static_cast<uint32_t>(central.size()));
  le32(out, centralAt);
  le16(out, 0);
  return out;
}

uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

std::string releaseEngine(const std::string& version, size_t padTo) {
  auto bin = readFile(TANDU_RELEASE_ENGINE);
  if (!bin) throw std::runtime_error("cannot read the release engine: " + bin.error().message());
  const std::string marker = "TANDU-RELEASE-VERSION:";
  size_t at = bin->find(marker);
  if (at == std::string::npos || version.size() >= 64 - marker.size()) {
    throw std::runtime_error("the release engine has no version slot");
  }
  size_t slot = at + marker.size();
  for (size_t i = 0; i < 64 - marker.size(); ++i) (*bin)[slot + i] = i < version.size() ? version[i] : '\0';
  if (bin->size() < padTo) bin->resize(padTo, '\0');
  return *bin;
}

std::string withElfIdentity(std::string elf, int elfClass, int data, int machine) {
  elf[4] = static_cast<char>(elfClass);
  elf[5] = static_cast<char>(data);
  if (data == 2) {
    elf[18] = static_cast<char>((machine >> 8) & 0xff);
    elf[19] = static_cast<char>(machine & 0xff);
  } else {
    elf[18] = static_cast<char>(machine & 0xff);
    elf[19] = static_cast<char>((machine >> 8) & 0xff);
  }
  return elf;
}

std::string zipArchive(const std::string& name, const std::string& content) {
  return zipArchive(std::vector<ZipItem>{{name, content}});
}

std::string zipArchive(const std::vector<ZipItem>& items) {
  std::vector<PackedEntry> entries;
  for (const auto& i : items) {
    entries.push_back({i.name, i.content, 0, crcOf(i.content), static_cast<uint32_t>(i.content.size()), i.mode});
  }
  return packZip(entries);
}

std::string zipOfZeros(const std::string& name, uint64_t size, int64_t declared) {
  constexpr size_t kChunk = size_t{1} << 20;
  if (size % kChunk != 0 || size > 0xffffffffu) throw std::invalid_argument("zipOfZeros: whole MiB below 4 GiB");
  // One MiB of zeros deflated and cut off by a full flush, which resets the
  // window: a segment that decodes alike wherever it stands, so the stream is
  // that segment again and again, then an empty final block.
  const std::string zeros(kChunk, '\0');
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string segment(deflateBound(&zs, kChunk) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  zs.avail_in = static_cast<uInt>(kChunk);
  zs.next_out = reinterpret_cast<Bytef*>(segment.data());
  zs.avail_out = static_cast<uInt>(segment.size());
  if (deflate(&zs, Z_FULL_FLUSH) != Z_OK || zs.avail_in != 0) throw std::runtime_error("deflate");
  segment.resize(zs.total_out);
  deflateEnd(&zs);
  const uint64_t segments = size / kChunk;
  std::string stream;
  stream.reserve(segment.size() * segments + 2);
  uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kChunk));
  const uLong segmentCrc = crc;
  for (uint64_t i = 0; i < segments; ++i) stream += segment;
  for (uint64_t i = 1; i < segments; ++i) crc = ::crc32_combine(crc, segmentCrc, static_cast<z_off_t>(kChunk));
  stream += std::string("\x03\x00", 2);  // the final block: fixed codes, end of block
  const auto told = static_cast<uint32_t>(declared < 0 ? size : static_cast<uint64_t>(declared));
  return packZip({{name, stream, 8, segments ? static_cast<uint32_t>(crc) : 0, told}});
}

namespace {

std::string gzipAt(const std::string& content, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, static_cast<uLong>(content.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string gzipStored(const std::string& content) { return gzipAt(content, 0); }
std::string gzipCompressed(const std::string& content) { return gzipAt(content, Z_DEFAULT_COMPRESSION); }

std::string sha256Hex(const std::string& data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

std::string releaseMachine() {
  // Asked once per process: under qemu on a loaded machine one fork and exec
  // has taken over 5 s, and an empty answer named an asset ("Xray-.zip") the
  // service never asks for, which failed the test far from its cause. Once
  // in some hundred loaded runs the emulated fork's child never reached its
  // exec at all (qemu-user forking a process with threads), so a child that
  // has not answered in 20 s is killed and the question asked again.
  static const std::string machine = [] {
    SystemCommandRunner real;
    Command cmd;
    cmd.argv = {"uname", "-m"};
    cmd.timeout = std::chrono::seconds(20);
    std::string failures;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto res = real.run(cmd);
      Status st = res ? res->status() : Status(fail(res.error()));
      if (!st) {
        failures += strf("%stry %d: %s", failures.empty() ? "" : "; ", attempt, st.error().message());
        continue;
      }
      std::string m(trimSpace(res->out));
      if (m.empty()) throw std::runtime_error("uname -m printed nothing");
      if (m == "mips" && buildArch() != "mips") m = "mipsel";
      if (attempt > 1) std::fprintf(stderr, "uname -m answered on try %d (%s)\n", attempt, failures.c_str());
      return m;
    }
    throw std::runtime_error("uname -m: " + failures);
  }();
  return machine;
}

void ReleaseServer::latestXray(const std::string& tag) {
  mirror.putRedirect("/xray/releases/latest", mirror.url("/xray/releases/tag/" + tag));
}

void ReleaseServer::latestMihomo(const std::string& tag) {
  mirror.putRedirect("/mihomo/releases/latest", mirror.url("/mihomo/releases/tag/" + tag));
}

void ReleaseServer::xrayAsset(const std::string& tag, const std::string& asset, const std::string& archive,
                              Digest digest) {
  std::string path = "/xray/releases/download/" + tag + "/" + asset;
  mirror.remove(path + ".dgst");
  if (digest != Digest::kMissing) {
    std::string sum = digest == Digest::kGood ? sha256Hex(archive) : sha256Hex(archive + "x");
    mirror.put(path + ".dgst", "MD5= 0123\nSHA1= 4567\nSHA2-256= " + sum + "\nSHA2-512= 89ab\n");
  }
  mirror.put(path, archive);
}

void ReleaseServer::mihomoAsset(const std::string& tag, const std::string& asset, const std::string& archive) {
  mirror.put("/mihomo/releases/download/" + tag + "/" + asset, archive);
}

}  // namespace korb::testing
