#include "base/compressed_texts.h"

#include <gtest/gtest.h>

#include <random>

namespace korb {
namespace {

std::vector<std::string> readAll(const CompressedTexts& texts) {
  std::vector<std::string> out;
  CompressedTexts::Reader reader(texts);
  std::string t;
  while (reader.next(t)) out.push_back(t);
  return out;
}

// Texts come back whole and in order, whatever bytes they hold, and a
// list of entries alike in shape takes a small part of its size.
TEST(CompressedTexts, TextsComeBackInOrder) {
  std::mt19937 rng(7);
  std::vector<std::string> texts = {"", std::string("\0\xff\n", 3), std::string(200000, 'x')};
  std::string noise(70000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  texts.push_back(noise);
  for (int i = 0; i < 3000; ++i) {
    texts.push_back("{\n  \"tag\": \"[proxy-" + std::to_string(i) + "]\",\n  \"protocol\": \"vless\"\n}");
  }
  CompressedTexts kept(size_t{1} << 20);
  size_t raw = 0;
  for (const auto& t : texts) {
    ASSERT_TRUE(kept.add(t));
    raw += t.size();
  }
  kept.finish();
  EXPECT_EQ(kept.count(), texts.size());
  EXPECT_LT(kept.compressedSize(), raw / 3);
  EXPECT_EQ(readAll(kept), texts);
  EXPECT_EQ(readAll(kept), texts);  // every reader starts at the first
}

// Past the budget nothing more is kept: the texts kept are the first ones.
TEST(CompressedTexts, BudgetKeepsAPrefix) {
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    std::string t(1000, '\0');
    for (auto& c : t) c = static_cast<char>('a' + rng() % 26);
    texts.push_back(t);
  }
  CompressedTexts kept(8 * 1024);
  size_t added = 0;
  for (const auto& t : texts) {
    if (!kept.add(t)) break;
    ++added;
  }
  EXPECT_GT(added, 0u);
  EXPECT_LT(added, texts.size());
  EXPECT_FALSE(kept.add("late"));
  kept.finish();
  EXPECT_EQ(kept.count(), added);
  EXPECT_EQ(readAll(kept), std::vector<std::string>(texts.begin(), texts.begin() + static_cast<long>(added)));

  CompressedTexts none(0);
  EXPECT_FALSE(none.add("x"));
  none.finish();
  EXPECT_TRUE(readAll(none).empty());
}

}  // namespace
}  // namespace korb
