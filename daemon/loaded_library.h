#pragma once

#include <string>

namespace mirror {

/// A shared library opened when a feature first needs it, for features most
/// runs go without: a library never opened costs no memory, nor do the
/// libraries it brings. Stays open for the rest of the run.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* soname);

  /// The function `name` of type F, or nullptr (with error() telling why)
  /// when the library or the function is missing.
  template <typename F>
  F* function(const char* name) {
    return reinterpret_cast<F*>(symbol(name));
  }
  /// Empty while every lookup succeeded.
  const std::string& error() const { return error_; }

 private:
  void* symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace mirror
