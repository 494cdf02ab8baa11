// Steps of an HTTP session against the real service: a call, its answer and
// the change it must leave in data.json.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "api_edit_service.h"

namespace korb::testing {

#define START_OR_SKIP(svc)                               \
  if (!(svc).ns().ok()) GTEST_SKIP() << (svc).problem(); \
  ASSERT_TRUE((svc).ok()) << (svc).problem()

struct Step {
  std::string method, path, body;
  int status;
  std::string answer;  // the exact body without its newline; "" when not compared
  std::function<void(nlohmann::json&)> change;
};

inline const std::function<void(nlohmann::json&)> unchanged = [](nlohmann::json&) {};

inline void run(EditService& svc, const Step& s) {
  nlohmann::json before = svc.data();
  auto a = svc.call(s.method, s.path, s.body);
  const std::string what = s.method + " " + s.path + " " + s.body.substr(0, 200);
  EXPECT_EQ(a.status, s.status) << what << " -> " << a.body;
  if (!s.answer.empty()) {
    EXPECT_EQ(a.body, s.answer + "\n") << what;
  }
  expectDataChange(before, svc.data(), s.change, what);
}

// The record with the ID in one of data.json's lists.
inline nlohmann::json& byID(nlohmann::json& list, int id) {
  for (auto& r : list) {
    if (r["id"] == id) return r;
  }
  ADD_FAILURE() << "no record " << id;
  static nlohmann::json none;
  return none;
}

}  // namespace korb::testing
