// Files linked into the executable as named resources (the probe, on POSIX).
#pragma once

#include <span>
#include <string_view>

namespace sondar::posix {

struct EmbeddedResource {
  const char* name;
  std::string_view bytes;
};

/// The resource whose name equals name regardless of ASCII letter case.
const EmbeddedResource* FindResource(std::span<const EmbeddedResource> resources, std::string_view name);

/// The resources linked into this executable: "Resource_sipalg" when the
/// probe was built. Defined by the sondar_probe_resource library.
std::span<const EmbeddedResource> LinkedResources();

}  // namespace sondar::posix
