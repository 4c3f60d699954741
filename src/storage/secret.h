#ifndef RATEWARDEN_STORAGE_SECRET_H
#define RATEWARDEN_STORAGE_SECRET_H

#include <string.h>

#include <string>
#include <utility>

namespace ratewarden {

// A password or token, kept only as long as reconnections need it. Its bytes
// are wiped when it is dropped, and it has no way to be printed: error texts
// are built without it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)), present_(true) {}
  Secret(const Secret& other) : value_(other.value_), present_(other.present_) {}
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe();
      value_ = other.value_;
      present_ = other.present_;
    }
    return *this;
  }
  ~Secret() { wipe(); }

  bool present() const { return present_; }
  const std::string& reveal() const { return value_; }

 private:
  void wipe() {
    if (!value_.empty()) explicit_bzero(&value_[0], value_.size());
    value_.clear();
  }
  std::string value_;
  bool present_ = false;
};

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_SECRET_H
