// KvLog.h — the library's one diagnostic channel: "Log.txt" and the debugger output.
//
// Texts are Shift-JIS.  Every line starts with the milliseconds since the log was opened, ":",
// and one tab per indentation level.  A text without a final "\n" leaves the line open, so an
// opening text ("ＣＯＭの初期化... ") and its closing text ("成功しました\n") land on one line.
// The file is opened and closed for every write, so it is complete up to the last line even when
// the process dies.  Any thread may write: a lock keeps each write whole, so lines written at once
// by several threads do not mix (a line written in pieces by one thread can still take in
// another's line between its pieces).
#pragma once

#include <stddef.h>

#include "KvBase.h"

namespace Kelvra {

// Folder of the log file.  Empty until InitLibrary sets it to the current directory; while it is
// empty nothing reaches the file.  A folder of 260 bytes or more is not kept (the folder becomes
// empty): 0, or -1 then.
int SetLogFolder(const char* folder);
const char* GetLogFolder();
// The full path of the log file (the folder, a backslash unless it ends with one, "Log.txt").
void GetLogFilePath(char* out, size_t outSize);

// Empties the log file and resets the indentation and the time base.  0, or -1 when there is no
// folder or the file cannot be made; the reason then goes to the debugger output.
int InitLog();
int OpenLogFile();

// The core writer; always -1, which callers ignore.
int LogWriteRaw(const char* text);
int LogWrite(const char* text);
// printf-style into a 1024-byte buffer, plus "\n"; longer output is cut so both still fit.
void LogWriteFormat(const char* format, ...) KV_PRINTF_FORMAT(1, 2);
int LogTabAdd();
int LogTabSub();
int LogTabDepth();

// UTF-16 texts (device names), converted to code page 932.
void LogWriteWide(const wchar_t* text);
void LogWriteWideFormat(const wchar_t* format, ...);

// The on-screen copy of the log: set up and torn down with the library, never shown here.
int InitOnScreenLog();
int EndOnScreenLog();
int IsOnScreenLogEnabled();

}  // namespace Kelvra
