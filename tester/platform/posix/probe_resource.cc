// The table of resources linked into the tester: the probe executable,
// embedded byte for byte from a copy made at build time.
#include "embedded_resources.h"

#ifdef SONDAR_EMBED_PROBE
#include "probe_resource_path.h"

// .incbin copies the file as it is; no conversion can touch a byte.
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".global sondar_resource_sipalg_begin\n"
    "sondar_resource_sipalg_begin:\n"
    ".incbin \"" SONDAR_PROBE_BIN
    "\"\n"
    ".global sondar_resource_sipalg_end\n"
    "sondar_resource_sipalg_end:\n"
    ".popsection\n");

extern "C" const unsigned char sondar_resource_sipalg_begin[];
extern "C" const unsigned char sondar_resource_sipalg_end[];
#endif

namespace sondar::posix {

std::span<const EmbeddedResource> LinkedResources() {
#ifdef SONDAR_EMBED_PROBE
  static const EmbeddedResource kResources[] = {
      {"Resource_sipalg",
       std::string_view(reinterpret_cast<const char*>(sondar_resource_sipalg_begin),
                        static_cast<std::size_t>(sondar_resource_sipalg_end - sondar_resource_sipalg_begin))},
  };
  return kResources;
#else
  return {};
#endif
}

}  // namespace sondar::posix
