// HostStubs.cpp — answers, for the native build, the few questions the portable units ask of
// layers that only exist on Windows.

#include "KvLibrary.h"

namespace Kelvra {

// No Direct3D device natively.
int GraphicsDeviceReady() { return 0; }

// No window natively: nothing to wait for.
void WaitWhileIdle() {}

}  // namespace Kelvra
