#include "base/json_text.h"

#include <gtest/gtest.h>

#include "support/collected_pieces.h"

namespace korb {
namespace {

using OJson = nlohmann::ordered_json;

// Writes a value through the streaming writer, the way a caller walking its
// own records would.
void stream(jsonf::TextWriter& w, const OJson& v) {
  if (v.is_object()) {
    w.beginObject();
    for (const auto& [k, e] : v.items()) {
      w.key(k);
      stream(w, e);
    }
    w.endObject();
  } else if (v.is_array()) {
    w.beginArray();
    for (const auto& e : v) stream(w, e);
    w.endArray();
  } else if (v.is_null()) {
    w.null();
  } else if (v.is_boolean()) {
    w.boolean(v.get<bool>());
  } else if (v.is_number_unsigned()) {
    w.number(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    w.number(v.get<int64_t>());
  } else {
    w.string(v.get_ref<const std::string&>());
  }
}

// The streaming writer lays out every shape exactly as the library's dump
// does: the data file and values built for answers must not differ.
TEST(JsonTextWriter, SameBytesAsDumpForEveryShape) {
  const OJson cases[] = {
      OJson(nullptr),
      OJson(-9223372036854775807LL - 1),
      OJson(18446744073709551615ULL),
      OJson("top"),
      OJson::object(),
      OJson::array(),
      OJson::parse(R"([[], {}, [[1, 2], []], {"a": {}}])"),
      OJson::parse(R"({"z": 1, "a": [true, false, null], "m": {"k": [{}], "e": []}, "s": "中文"})"),
      OJson{{"key \"quoted\"\n", "tab\there"}, {"bad", std::string("x\xff y")}},
  };
  for (const auto& v : cases) {
    jsonf::TextWriter w;
    stream(w, v);
    EXPECT_EQ(w.take(), jsonf::dump(v)) << jsonf::dump(v, -1);
  }
}

// Whole values written in place, and the text handed on in pieces as it
// grows, give the same bytes as one dump of the document.
TEST(JsonTextWriter, ValuesInPlaceAndDrainedPieces) {
  const nlohmann::json parts[] = {
      nlohmann::json::parse(R"({"b": [1, 2.5, -3, 18446744073709551615, null, true], "a": {"z": {}, "y": []}})"),
      nlohmann::json(1e21),
      nlohmann::json(std::string("bad \xff byte and <markup>")),
      nlohmann::json::array(),
  };
  nlohmann::json whole = nlohmann::json::object();
  for (size_t i = 0; i < std::size(parts); ++i) whole["k" + std::to_string(i)] = parts[i];

  for (size_t limit : {size_t{1}, size_t{16}, size_t{1} << 20}) {
    testing::CollectedPieces drained;
    jsonf::TextWriter w;
    w.drainTo(drained.sink(), limit);
    w.beginObject();
    for (size_t i = 0; i < std::size(parts); ++i) {
      w.key("k" + std::to_string(i));
      w.value(parts[i]);
    }
    w.endObject();
    w.flush();
    EXPECT_EQ(drained.text, jsonf::dump(whole)) << limit;
    EXPECT_TRUE(w.take().empty());
    EXPECT_EQ(drained.pieces > 1, limit < 100) << limit;
  }
}

}  // namespace
}  // namespace korb
