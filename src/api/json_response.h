// The one writer of the API's answers: JSON values with the escaping the
// pages rely on, and the few plain-text answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/web_request.h"

namespace korb {

// The encoded value followed by one newline. "<", ">" and "&" inside strings
// become \u003c, \u003e and \u0026 so an answer can never be read as markup;
// other text stays UTF-8 (invalid bytes become U+FFFD). A map (nlohmann::json)
// writes its keys in ascending byte order, a record (ordered_json) in field
// order.
std::string encodeJSON(const nlohmann::json& value);
std::string encodeJSON(const nlohmann::ordered_json& value);

// Sets "Content-Type" "application/json", the status and the body.
void jsonResponse(WebResponse& res, int status, const nlohmann::json& value);
void jsonResponse(WebResponse& res, int status, const nlohmann::ordered_json& value);
// {"error": text}
void jsonError(WebResponse& res, int status, std::string_view text);
// An answer whose JSON text is already written (in the form encodeJSON
// gives); the newline is added.
void jsonTextResponse(WebResponse& res, int status, std::string text);

// Text answers: "text/plain; charset=utf-8", "X-Content-Type-Options"
// "nosniff", the text and one newline.
void plainTextResponse(WebResponse& res, int status, std::string_view text);

}  // namespace korb
