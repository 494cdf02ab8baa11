// What the server test's probe command printed: "key=value" lines.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korb {

// Lines split at line feeds and trimmed; a line with "=" gives its key (as
// it stands) and its trimmed value, a later key wins, other lines are
// skipped.
std::map<std::string, std::string> parseSelfHostedKeyValues(std::string_view text);

}  // namespace korb
