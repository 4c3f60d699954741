#ifndef RATEWARDEN_CORE_IDENTIFIER_SET_H
#define RATEWARDEN_CORE_IDENTIFIER_SET_H

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/slot_table.h"

namespace ratewarden {

// A set of identifiers (byte strings, compared exactly, the empty string
// included), changed in place. It is a table of key slots, so it grows as
// the limiter table does: a few slots moved per change and fresh pages that
// the kernel zeroes, never a rehash of the whole set in one call. The same
// table places identifiers by a keyed hash and moves onto SipHash when they
// share probe paths, so crafted identifiers cannot make lookups long.
// Single-threaded, like the limiter that owns it; the table is made on the
// first insert, so a set never used costs nothing.
class IdentifierSet {
 public:
  IdentifierSet() = default;
  IdentifierSet(const IdentifierSet&) = delete;
  IdentifierSet& operator=(const IdentifierSet&) = delete;

  bool contains(std::string_view identifier) const noexcept {
    if (identifier.empty()) return hasEmpty_;
    return table_ != nullptr && table_->size() != 0 && table_->find(identifier) != nullptr;
  }
  size_t size() const noexcept { return (table_ != nullptr ? table_->size() : 0) + (hasEmpty_ ? 1 : 0); }
  // The bytes the set holds: its arrays and its out-of-line identifiers.
  size_t memoryBytes() const noexcept { return table_ != nullptr ? table_->memoryBytes() : 0; }

  // May throw std::bad_alloc; the set is then as it was.
  void insert(std::string_view identifier);
  void erase(std::string_view identifier) noexcept;

 private:
  std::unique_ptr<KeyTable> table_;
  bool hasEmpty_ = false;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_IDENTIFIER_SET_H
