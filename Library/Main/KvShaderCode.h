// KvShaderCode.h — the compiled shaders the build makes, embedded in the program.
//
// The shaders are written in Direct3D 9 assembly (Library/Shaders) and assembled at build time
// (tools/kvshader); nothing is compiled at run time.  They travel as two archives of the
// library's own format: the basic shaders (the model 2.0 and 3.0 default pairs, the built-in
// pixel shaders of ordinary draws, the mask shader) and the filter shaders.  Each archive holds
// its files uncompressed, keyed with kShaderArchiveKeyString (the archive format always keys;
// nothing here is secret, and the program's own archive settings do not reach these), and the
// whole archive is one compressed block (DecodeArchiveBlock).  UnpackShaderArchives decodes both
// into tracked memory once per start of the graphics system; the code of a file is then read in
// place.  Main thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Kelvra {

enum ShaderArchive {
    ShaderArchiveBasic = 0,
    ShaderArchiveFilter = 1,
    ShaderArchiveCount = 2
};

constexpr const char* kShaderArchiveKeyString = "KelvraShader";

// The embedded compressed block of an archive and its size, or null when this build embeds no
// shaders.  Supplied by the source the build generates (Windows), a stand-in without shaders
// (Library/Shaders/NoShaderCode.cpp), or what a test installed (Host, native build).
const unsigned char* EmbeddedShaderArchive(int which, size_t* size);

// Unpacks both archives (nothing when they already are).  0; -1 when the build embeds none
// (nothing logged) or when they cannot be unpacked (logged).
int UnpackShaderArchives();
int AreShaderArchivesUnpacked();
// The code of a file of an unpacked archive, in place (4-byte aligned) with its size in bytes.
// 0, or -1 when the archive does not hold it.
int FindShaderCode(int which, const char* name, const uint32_t** code, size_t* bytes);
// Closes and frees the unpacked archives.
void FreeShaderArchives();

}  // namespace Kelvra
