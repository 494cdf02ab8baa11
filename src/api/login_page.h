// The phone login page, rendered from the compiled-in template "login".
#pragma once

#include <string>

namespace korb {

// disabled: mobile access is off, so the page shows a notice instead of the
// form. Every value goes through the template engine's HTML escaping.
std::string renderLoginPage(bool disabled);

}  // namespace korb
