// FilesSupport.h — fixtures for the file and archive tests: folder trees on disk (with Shift-JIS
// names), generated contents, and reading back through the stream table.  Paths are in the
// library's Windows form (backslashes); on the native build they are relative to the test's
// working folder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace FilesTest {

using Bytes = std::vector<unsigned char>;

// Creates the folder and every folder above it.
void MakeFolder(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
// The file's bytes read directly from the system (not through the library).
Bytes ReadFileBytes(const std::string& path);
void RemoveFile(const std::string& path);
// Removes a folder with everything in it (nothing when it does not exist).
void RemoveTree(const std::string& path);
bool FileExists(const std::string& path);

// Deterministic contents: noise, and text-like bytes that compress well.
Bytes RandomBytes(size_t size, uint32_t seed);
Bytes TextBytes(size_t size, uint32_t seed);

struct TreeFile {
    std::string path;  // relative to the tree's root, backslashes, as created
    Bytes bytes;
};

// The sample tree: nested folders, Shift-JIS names (some with a 0x5C second byte), mixed case,
// empty files, an empty folder, a real PNG image, an incompressible file and one big file of
// bigBytes.  Returns every file with its contents.
std::vector<TreeFile> MakeSampleTree(const std::string& root, size_t bigBytes);

// The folders of the sample tree, relative to its root.
std::vector<std::string> SampleTreeFolders();

// Reads a whole file through the current stream table with the given open flags; false when it
// does not open.
bool ReadThroughStreams(const std::string& path, Bytes* out, int cacheFlag = 0, int noWaitFlag = 0);

// Closes archives no longer used and restores every file setting to its default.
void ResetFileSettings();
// Closes archives no longer used (so their files can be rewritten).
void PurgeUnusedArchives();

// The current directory (absolute, Windows form on Windows).
std::string CurrentDirectory();

}  // namespace FilesTest
