// KvShaderCodeHost.h — the embedded shader archives of the native build.
//
// The native build cannot assemble shaders (that needs Direct3D's assembler under Wine), and the
// null device does not run them, so a test installs archives of its own making (stand-in code
// under the real names) before it starts the library.  Without them the library runs with
// programmable shaders off.
#pragma once

#include <stddef.h>

namespace Kelvra {

// The compressed blocks (as EmbeddedShaderArchive returns them) of the basic and the filter
// archive; null for either removes both.  The memory stays the caller's and must outlive every
// start of the graphics system that uses it.
void HostSetShaderArchives(const unsigned char* basic, size_t basicBytes,
                           const unsigned char* filter, size_t filterBytes);

}  // namespace Kelvra
