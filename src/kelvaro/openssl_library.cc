#include "openssl_library.h"

#include <dlfcn.h>

#include <openssl/opensslv.h>

namespace kelvaro {
namespace {

// The library this build was compiled against; it brings libcrypto along.
#define KELVARO_STRING(x) #x
#define KELVARO_SONAME(major) "libssl.so." KELVARO_STRING(major)
constexpr const char* LIBSSL = KELVARO_SONAME(OPENSSL_VERSION_MAJOR);

struct Loaded {
  OpenSsl functions;
  std::string error;
};

Loaded load() {
  Loaded l;
  void* handle = dlopen(LIBSSL, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    l.error = why ? why : std::string(LIBSSL) + " not found";
    return l;
  }
  // dlsym on the handle searches libssl and what it loaded (libcrypto).
#define KELVARO_OPENSSL_RESOLVE(name)                                           \
  l.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!l.functions.name && l.error.empty()) l.error = std::string(LIBSSL) + " lacks " #name;
  KELVARO_OPENSSL_FUNCTIONS(KELVARO_OPENSSL_RESOLVE)
#undef KELVARO_OPENSSL_RESOLVE
  return l;  // the library stays loaded for the rest of the run
}

}  // namespace

const OpenSsl* openssl(std::string& error) {
  static const Loaded LOADED = load();
  error = LOADED.error;
  return LOADED.error.empty() ? &LOADED.functions : nullptr;
}

}  // namespace kelvaro
