#include "core/identifier_set.h"

#include <memory>

namespace ratewarden {

void IdentifierSet::insert(std::string_view identifier) {
  if (index_.count(identifier) != 0) return;
  owned_.emplace_back(identifier);
  try {
    index_.insert(std::string_view(owned_.back()));
  } catch (...) {
    owned_.pop_back();
    throw;
  }
}

IdentifierSet* IdentifierSet::copyWith(std::string_view identifier) const {
  auto copy = std::make_unique<IdentifierSet>();
  copy->index_.reserve(index_.size() + 1);
  for (const auto& member : owned_) copy->insert(member);
  copy->insert(identifier);
  return copy.release();
}

IdentifierSet* IdentifierSet::copyWithout(std::string_view identifier) const {
  auto copy = std::make_unique<IdentifierSet>();
  copy->index_.reserve(index_.size());
  for (const auto& member : owned_) {
    if (member != identifier) copy->insert(member);
  }
  return copy.release();
}

}  // namespace ratewarden
