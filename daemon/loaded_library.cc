/*
 * Opens a shared library at construction and looks its functions up by name, keeping the text of
 * the first failure.
 */
#include "loaded_library.h"

#include <dlfcn.h>

namespace mirror {

LoadedLibrary::LoadedLibrary(const char* soname) : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_) return;
  const char* why = dlerror();
  error_ = why ? why : soname_ + " not found";
}

void* LoadedLibrary::symbol(const char* name) {
  // The constructor has already set the error text here.
  if (!handle_) return nullptr;
  void* found = dlsym(handle_, name);
  if (!found && error_.empty()) error_ = soname_ + " lacks " + name;
  return found;
}

}  // namespace mirror
