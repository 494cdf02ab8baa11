/*
 * Turns JSON values and plain text into complete answers. The value-based JSON functions go
 * through encode, which serialises and then escapes markup, and setJSON stores the result;
 * jsonTextResponse skips the encoding and joins only at setJSON.
 */
#include "api/json_response.h"

#include "base/json_text.h"

namespace korb {
namespace {

// Works byte by byte, which is safe for UTF-8 because its multi-byte sequences contain no ASCII
// bytes. "a<b" grows from 3 to 8 characters; the 16 spare bytes cover the newline and a couple of
// escapes before the string must grow.
std::string escapeMarkup(std::string text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

template <class J>
std::string encode(const J& value) {
  // Outside strings JSON never holds these three characters, so replacing
  // them in the whole text only touches string contents.
  return escapeMarkup(jsonf::dump(value, -1));
}

void setJSON(WebResponse& res, int status, std::string body) {
  res.status = status;
  res.setContent(std::move(body), "application/json");
}

}  // namespace

// Separate overloads keep an ordered_json from being converted to json, which would sort its keys.
std::string encodeJSON(const nlohmann::json& value) { return encode(value); }
std::string encodeJSON(const nlohmann::ordered_json& value) { return encode(value); }

void jsonResponse(WebResponse& res, int status, const nlohmann::json& value) {
  setJSON(res, status, encodeJSON(value));
}

void jsonResponse(WebResponse& res, int status, const nlohmann::ordered_json& value) {
  setJSON(res, status, encodeJSON(value));
}

void jsonError(WebResponse& res, int status, std::string_view text) {
  jsonResponse(res, status, nlohmann::json{{"error", std::string(text)}});
}

// Nothing is escaped here, so the caller must pass text that already has its markup characters
// escaped.
void jsonTextResponse(WebResponse& res, int status, std::string text) {
  text += '\n';
  setJSON(res, status, std::move(text));
}

void plainTextResponse(WebResponse& res, int status, std::string_view text) {
  res.status = status;
  // Keeps browsers from guessing another type, such as HTML, from the unescaped text.
  res.setHeader("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  res.setContent(std::move(body), "text/plain; charset=utf-8");
}

}  // namespace korb
