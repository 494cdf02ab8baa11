/*
 * Fills the embedded template's one variable, Disabled; when the template is missing or empty the
 * result is an empty string.
 */
#include "api/login_page.h"

#include <kainjow/mustache.hpp>

#include "api/embedded_assets.h"

namespace korb {

std::string renderLoginPage(bool disabled) {
  const std::string_view tpl = embeddedAsset("login.html");
  if (tpl.empty()) return "";
  kainjow::mustache::mustache login{std::string(tpl)};
  kainjow::mustache::data values;
  values.set("Disabled", kainjow::mustache::data{disabled});
  return login.render(values);
}

}  // namespace korb
