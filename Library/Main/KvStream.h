// KvStream.h — the stream table's shape, shared by the file layer (KvFile) and the archive
// reader (KvArchive_) without either including the other's header: the path limit, the table
// and search-record types, and the file system's entries that both read plain files through.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"

namespace Kelvra {

constexpr int kMaxPath = 260;
constexpr uintptr_t kFindNone = static_cast<uintptr_t>(-1);  // FindFirst: nothing found

// The twelve entries (Kelvra.h documents them); FileInfo is the record a search fills.
using StreamFunctions = ::KvStreamFunctions;
using FileInfo = ::KvFileInfo;

// The file system's entries (KvFilePlain.cpp); the default entries and the archive reader use
// them for plain files and for archive files.
extern const StreamFunctions PlainStreamFunctions;

}  // namespace Kelvra
