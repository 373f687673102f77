# Writes the core pairing pins compiled into vyr-mail, from the paired core executable (size and
# SHA-256 of its bytes) and its manifest (source revision and product-pack digest).
#   cmake -DCORE=<core executable> -DMANIFEST=<core-manifest.json> -DOUT=<file.cpp> -P write_core_pin.cmake
set(bytes 0)
set(sha "")
set(commit "")
set(pack_sha "")
if(EXISTS "${CORE}")
  file(SIZE "${CORE}" bytes)
  file(SHA256 "${CORE}" sha)
endif()
if(EXISTS "${MANIFEST}")
  file(READ "${MANIFEST}" m)
  string(JSON commit ERROR_VARIABLE e1 GET "${m}" core_commit)
  string(JSON pack_sha ERROR_VARIABLE e2 GET "${m}" binding pack content_sha256)
  if(e1)
    set(commit "")
  endif()
  if(e2)
    set(pack_sha "")
  endif()
endif()
set(text "// Generated at build time: the pins of the paired agent core.
#include \"mail-ai/corehost/core_pairing.hpp\"

namespace vyr::corehost {
const CorePin& compiled_core_pin() {
  static const CorePin pin{
      .core_commit = \"${commit}\",
      .binary_bytes = ${bytes}ULL,
      .binary_sha256 = \"${sha}\",
      .pack_content_sha256 = \"${pack_sha}\",
  };
  return pin;
}
}  // namespace vyr::corehost
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
