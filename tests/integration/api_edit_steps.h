// Steps of an HTTP session against the real service: a call, its answer and
// the change it must leave in data.json.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "service_harness.h"

namespace korb::testing {

// The whole document after a call against the one before and the change the
// call should have made: nothing else may differ. A mismatch shows as a JSON
// patch from what was wanted to what is there.
inline void expectDataChange(const nlohmann::json& before, const nlohmann::json& after,
                             const std::function<void(nlohmann::json&)>& change, const std::string& what) {
  nlohmann::json want = before;
  change(want);
  // The device report loop keeps its plan in data.json and saves it when it
  // starts, which on a busy machine may fall in the middle of a session: the
  // plan is no call's change.
  nlohmann::json got = after;
  want.erase("device_report_schedule");
  got.erase("device_report_schedule");
  EXPECT_TRUE(got == want) << what << ": data.json differs from what the call should leave, patch from wanted: "
                           << nlohmann::json::diff(want, got).dump();
}

struct Step {
  std::string method, path, body;
  int status;
  std::string answer;  // the exact body without its newline; "" when not compared
  std::function<void(nlohmann::json&)> change;
};

inline const std::function<void(nlohmann::json&)> unchanged = [](nlohmann::json&) {};

inline void run(ServiceHarness& svc, const Step& s) {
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
