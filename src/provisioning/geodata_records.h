// Whether a geodata file is what both engines read: a protobuf list whose
// entries (field 1) each hold a category name (field 1, not empty) and its
// rules (field 2: CIDR or Domain messages), the whole file read to its end
// with no length running past the message that holds it. The size and
// marker test alone passes a truncated download or random bytes that happen
// to hold the marker, and the engine then fails to start on the file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

// Nothing when the file reads as such a list; otherwise why not, as
// "%s 格式无效 (第 %d 字节): %s" with fileName, the offset and the fault. The
// file is streamed through one buffer. A file that passed is remembered by
// its identity (device, inode, size, change time), so a start that finds it
// unchanged does not read it again.
Status checkGeoDataRecords(const std::string& path, std::string_view fileName);

// Carried by the errors that are about the content (not about opening or
// reading the file).
struct GeoRecordsFault {};

}  // namespace korb
