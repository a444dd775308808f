/*
 * Looks up a resource by name with a linear scan that ignores ASCII letter case; the first match
 * wins and null means there is none.
 */
#include "embedded_resources.h"

namespace sondar::posix {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

// The result points into the caller's table, so it is valid only as long as that table.
const EmbeddedResource* FindResource(std::span<const EmbeddedResource> resources, std::string_view name) {
  for (const EmbeddedResource& r : resources)
    if (EqualNoCase(r.name, name)) return &r;
  return nullptr;
}

}  // namespace sondar::posix
