#ifndef RATEWARDEN_CORE_IDENTIFIER_SET_H
#define RATEWARDEN_CORE_IDENTIFIER_SET_H

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ratewarden {

// An immutable set of identifiers, looked up by string_view so that admission
// never builds a std::string to ask. Changes make a new set (copy-on-write);
// a published set is never touched again, which is what keeps the views in
// `index_` pointing at live bytes.
class IdentifierSet {
 public:
  IdentifierSet() = default;
  IdentifierSet(const IdentifierSet&) = delete;
  IdentifierSet& operator=(const IdentifierSet&) = delete;

  bool contains(std::string_view identifier) const noexcept {
    return index_.find(identifier) != index_.end();
  }
  size_t size() const noexcept { return index_.size(); }

  // Copies of this set with `identifier` added or taken out; `this` is left
  // as it was. May throw std::bad_alloc.
  IdentifierSet* copyWith(std::string_view identifier) const;
  IdentifierSet* copyWithout(std::string_view identifier) const;

 private:
  void insert(std::string_view identifier);

  std::deque<std::string> owned_;  // deque: growth never moves the strings
  std::unordered_set<std::string_view> index_;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_IDENTIFIER_SET_H
