#include "api/request_body.h"

#include <sstream>

#include "base/json_fields.h"

namespace korb {

Result<nlohmann::json> decodeRequestObject(std::string_view body) {
  // Reading from a stream stops after the first value, like the decoder the
  // pages were written against.
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return fail(jsonf::typeError(value, "request", "object"));
  return value;
}

Status readTextField(const nlohmann::json& body, std::string_view key, std::string& out) {
  return jsonf::read(body, key, out, key);
}

}  // namespace korb
