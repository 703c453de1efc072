// ShaderStandIns.h — embedded shader archives for the native build, where shaders cannot be
// assembled: the names of Library/Shaders/Shaders.list, each holding stand-in code (its kind's
// version token, a comment token with the name, the end token), packed and compressed as the
// build packs the real ones.  The null device accepts such code and tells which file a shader
// object was made from.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace KvTest {

struct StandInArchives {
    std::vector<std::string> basicNames, filterNames;  // as listed
    std::vector<unsigned char> basic, filter;          // compressed blocks
};

// Builds the archives from the list, leaving out the names in omit.  Empty blocks on failure.
StandInArchives MakeStandInArchives(const std::vector<std::string>& omit = {});
// Installs them as the embedded archives (they must outlive the library's use); null removes.
void InstallStandInArchives(const StandInArchives* archives);
// The name stand-in code carries, or "" for other code.
std::string StandInName(const uint32_t* code);

}  // namespace KvTest
