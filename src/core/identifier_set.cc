#include "core/identifier_set.h"

#include <cstring>
#include <utility>

namespace ratewarden {

void IdentifierSet::insert(std::string_view identifier) {
  if (index_.find(identifier) != index_.end()) return;
  std::unique_ptr<char[]> bytes(new char[identifier.size() + 1]);
  if (!identifier.empty()) std::memcpy(bytes.get(), identifier.data(), identifier.size());
  const std::string_view view(bytes.get(), identifier.size());
  index_.emplace(view, std::move(bytes));
  bytes_ += identifier.size() + 1;
}

void IdentifierSet::erase(std::string_view identifier) noexcept {
  auto it = index_.find(identifier);
  if (it == index_.end()) return;
  bytes_ -= it->first.size() + 1;
  index_.erase(it);
}

}  // namespace ratewarden
