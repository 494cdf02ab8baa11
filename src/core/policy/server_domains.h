// The server names of the nodes in use, sorted and each once: the engines'
// DNS sections resolve them locally and their rules send them direct. A
// build over thousands of nodes holds them as one block of text with their
// places, not as a string each.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korb {

class ServerDomains {
 public:
  ServerDomains() = default;
  // A finished list of these names.
  ServerDomains(const std::vector<std::string>& names);  // NOLINT: lists convert
  ServerDomains(std::initializer_list<std::string_view> names);

  // Room for this many names, when it is known beforehand.
  void reserve(size_t names) { spans_.reserve(names); }
  // Collects a name ("" is skipped); finish sorts and drops repeats.
  void add(std::string_view name);
  void finish();

  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](size_t i) const { return {text_.data() + spans_[i].first, spans_[i].second}; }
  bool contains(std::string_view name) const;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator(const ServerDomains* list, size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const ServerDomains* list_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::string text_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // offset and length in text_
};

}  // namespace korb
