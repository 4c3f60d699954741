/*
 * Adds and removes identifiers, keeping the empty string as a flag and the others as keys of a
 * table made when first needed.
 */
#include "core/identifier_set.h"

namespace ratewarden {

void IdentifierSet::insert(std::string_view identifier) {
  if (identifier.empty()) {
    hasEmpty_ = true;
    return;
  }
  if (table_ == nullptr) table_ = std::make_unique<KeyTable>(KeyTable::kMinCapacity);
  bool inserted;
  table_->insert(identifier, inserted);
}

void IdentifierSet::erase(std::string_view identifier) noexcept {
  if (identifier.empty()) {
    hasEmpty_ = false;
    return;
  }
  // Without a table, no identifier but the empty one can be present.
  if (table_ == nullptr) return;
  table_->remove(table_->find(identifier));
}

}  // namespace ratewarden
