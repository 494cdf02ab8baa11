/*
 * Converts the sharing settings to and from JSON and stores them on disk. The encoder and decoder
 * share their key names, so a key must change in both or a saved value is lost on the next load.
 * Decoding stops at the first field that fails to read and returns its error, not partly filled
 * settings.
 */
#include "network_sharing/sharing_settings.h"

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_text.h"

namespace korb {

std::string encodeSharingSettings(const NetworkSharingSettings& s) {
  jsonf::TextWriter w;
  w.beginObject();
  w.key("device_id");
  w.string(s.deviceId);
  w.key("enabled");
  w.boolean(s.enabled);
  w.key("allow_lan");
  w.boolean(s.allowLan);
  w.key("lan_networks");
  w.string(s.lanNetworks);
  w.key("servers");
  w.beginArray();
  for (int32_t id : s.servers) w.number(id);
  w.endArray();
  w.endObject();
  return w.take();
}

// A document that is just null gives default settings, whereas any other non-object is an error.
Result<NetworkSharingSettings> decodeSharingSettings(std::string_view text) {
  auto doc = jsonf::parse(text);
  if (!doc) return fail(doc.error());
  NetworkSharingSettings s;
  if (doc->is_null()) return s;
  if (!doc->is_object()) return fail(jsonf::typeError(*doc, "networkSharingSettings", "object"));
  const char* where = "networkSharingSettings";
  if (auto st = jsonf::read(*doc, "device_id", s.deviceId, where); !st) return fail(st.error());
  if (auto st = jsonf::read(*doc, "enabled", s.enabled, where); !st) return fail(st.error());
  if (auto st = jsonf::read(*doc, "allow_lan", s.allowLan, where); !st) return fail(st.error());
  if (auto st = jsonf::read(*doc, "lan_networks", s.lanNetworks, where); !st) return fail(st.error());
  // A missing or null list leaves servers empty.
  if (const auto* list = jsonf::member(*doc, "servers"); list && !list->is_null()) {
    if (!list->is_array()) return fail(jsonf::typeError(*list, "servers", "array"));
    for (const auto& e : *list) {
      int32_t id = 0;
      // A null element is kept as server ID 0 rather than skipped, so the list keeps its length.
      if (!e.is_null()) {
        if (auto st = jsonf::asInt32(e, id, "servers"); !st) return fail(st.error());
      }
      s.servers.push_back(id);
    }
  }
  return s;
}

// The directory is made first, as the write needs it. Both modes, 0700 and 0600, limit access to
// the owner.
Status saveSharingSettings(const std::string& path, const NetworkSharingSettings& s) {
  if (auto st = makeDirs(dirName(path), 0700); !st) return st;
  return writeFileAtomic(path, encodeSharingSettings(s), 0600);
}

}  // namespace korb
