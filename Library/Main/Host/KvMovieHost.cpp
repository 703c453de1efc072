// KvMovieHost.cpp — the native build has no system movie player: every file that is not Ogg
// Theora fails to open as a movie, with the player's line in the log.

#include "../KvLog.h"
#include "../KvMovie.h"

namespace Kelvra {

SystemMovie* SystemMovieOpen(const char*, SystemMovieInfo*) {
    LogWrite("CLSID_FilterGraph の作成に失敗しました\n");
    return nullptr;
}
void SystemMovieRelease(SystemMovie*) {}
int SystemMovieRun(SystemMovie*) { return -1; }
int SystemMoviePause(SystemMovie*) { return 1; }
int SystemMovieTakeNewFrame(SystemMovie*) { return 0; }
int SystemMovieCopyFrame(SystemMovie*, unsigned char*, int) { return -1; }
int64_t SystemMoviePosition(SystemMovie*) { return 0; }
int SystemMovieSetPosition(SystemMovie*, int64_t) { return -1; }
void* SystemMakeTempCopyFile(char* name) {
    if (name != nullptr) name[0] = '\0';
    return nullptr;
}

}  // namespace Kelvra
