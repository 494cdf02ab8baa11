#include "core/links/link_form.h"

#include "core/links/share_links.h"

namespace korb {

LinkForm readLinkForm(std::string_view link) {
  LinkForm form{link, std::nullopt};
  if (link.starts_with("vmess://")) form.vmess = readVMessPayload(link);
  return form;
}

}  // namespace korb
