#include "core/store/member_values.h"

#include "base/net_addr.h"
#include "base/strings.h"

namespace korb {

bool isMemberMAC(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : !isHexDigit(text[i])) return false;
  }
  return true;
}

bool isMemberIP(std::string_view text) {
  // The value goes into rules exactly as stored, so surrounding blanks make
  // it ill-formed rather than being trimmed away.
  return !text.empty() && trimSpace(text).size() == text.size() && isIPOrCIDR(text);
}

}  // namespace korb
