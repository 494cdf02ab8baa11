/*
 * Holds the lookups and setters behind a request and its answer. Headers and query pairs are plain
 * ordered lists searched from the front, so the first of several equal names wins. A response body
 * sits in one of three places: the response's own text, a shared string or a static view. Each
 * content setter clears the other two, and content() relies on that to find the current one.
 */
#include "api/web_request.h"

#include "base/strings.h"
#include "core/links/link_url.h"

namespace korb {

namespace {

// The pointer leads into the list, so it holds only until the list changes; null tells an absent
// name from an empty value.
const std::string* findValue(const HeaderList& list, std::string_view name, bool foldCase) {
  for (const auto& [k, v] : list) {
    if (foldCase ? equalFoldASCII(k, name) : k == name) return &v;
  }
  return nullptr;
}

}  // namespace

std::string WebRequest::header(std::string_view name) const {
  const std::string* v = findValue(headers, name, true);
  return v ? *v : std::string();
}

bool WebRequest::hasHeader(std::string_view name) const { return findValue(headers, name, true) != nullptr; }

std::string WebRequest::param(std::string_view key) const {
  const std::string* v = findValue(params, key, false);
  return v ? *v : std::string();
}

void WebRequest::setQuery(std::string_view rawQuery) {
  params.clear();
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    // Splits at the first "=" only: "a=b=c" gives the value "b=c", and a bare "a" gives an empty
    // one.
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    params.emplace_back(std::move(*key), std::move(*value));
  }
}

void WebResponse::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) {
      // The entry keeps its place in the list and the spelling of its name.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void WebResponse::addHeader(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
}

std::string WebResponse::header(std::string_view name) const {
  const std::string* v = findValue(headers, name, true);
  return v ? *v : std::string();
}

bool WebResponse::hasHeader(std::string_view name) const { return findValue(headers, name, true) != nullptr; }

void WebResponse::setContent(std::string text, std::string_view contentType) {
  body = std::move(text);
  // content() looks at the shared text first, so one left from an earlier call would hide the new
  // body.
  shared_.reset();
  static_ = {};
  setHeader("Content-Type", std::string(contentType));
}

void WebResponse::setSharedContent(std::shared_ptr<const std::string> text, std::string_view contentType) {
  body.clear();
  shared_ = std::move(text);
  static_ = {};
  setHeader("Content-Type", std::string(contentType));
}

void WebResponse::setStaticContent(std::string_view text, std::string_view contentType) {
  body.clear();
  shared_.reset();
  // A view of an empty literal may carry no address; a static body is one
  // with an address.
  static_ = text.data() ? text : std::string_view("", 0);
  setHeader("Content-Type", std::string(contentType));
}

void WebResponse::setRedirect(std::string location, int code) {
  status = code;
  setHeader("Location", std::move(location));
}

std::string_view WebResponse::content() const {
  if (shared_) return *shared_;
  // Tests the address, not the length, so an empty static body still counts as set.
  if (static_.data()) return static_;
  return body;
}

}  // namespace korb
