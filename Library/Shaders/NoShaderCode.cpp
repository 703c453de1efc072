// NoShaderCode.cpp — the embedded shader archives of a build that carries none: the build's own
// tools (which help make the shader code) and a 32-bit build made without a 64-bit build's
// assembled shaders.  The library then runs with programmable shaders off.

#include "KvShaderCode.h"

namespace Kelvra {

const unsigned char* EmbeddedShaderArchive(int, size_t* size) {
    if (size != nullptr) *size = 0;
    return nullptr;
}

}  // namespace Kelvra
