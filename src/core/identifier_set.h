#ifndef RATEWARDEN_CORE_IDENTIFIER_SET_H
#define RATEWARDEN_CORE_IDENTIFIER_SET_H

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/sip_hash.h"

namespace ratewarden {

// A set of identifiers (byte strings, compared exactly), changed in place:
// adding and removing cost O(1) amortised, and a lookup by string_view
// allocates nothing. The hash is keyed per set, so identifiers crafted to
// collide cannot make one bucket long. Single-threaded, like the limiter
// that owns it.
class IdentifierSet {
 public:
  IdentifierSet() : index_(0, Hash{SipKey::random()}) {}
  IdentifierSet(const IdentifierSet&) = delete;
  IdentifierSet& operator=(const IdentifierSet&) = delete;

  bool contains(std::string_view identifier) const noexcept {
    return !index_.empty() && index_.find(identifier) != index_.end();
  }
  size_t size() const noexcept { return index_.size(); }
  // About what the set holds on the heap: nodes, buckets and bytes.
  size_t memoryBytes() const noexcept {
    return bytes_ + index_.size() * kNodeBytes + index_.bucket_count() * sizeof(void*);
  }

  // May throw std::bad_alloc; the set is then as it was.
  void insert(std::string_view identifier);
  void erase(std::string_view identifier) noexcept;

 private:
  struct Hash {
    SipKey key;
    size_t operator()(std::string_view s) const noexcept { return sipHash13(key, s); }
  };
  // Each key views the bytes that its own value owns, so a rehash moves
  // nothing that a view points into.
  std::unordered_map<std::string_view, std::unique_ptr<char[]>, Hash> index_;
  static constexpr size_t kNodeBytes = 48;
  size_t bytes_ = 0;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_CORE_IDENTIFIER_SET_H
