// KvMovie.h — movie handles (kind 6) played into graphics: Ogg Theora files decoded by the
// library itself (TheoraDecoder over libtheora's legacy interface and libogg, a decode thread
// keeping a ring of ten frames ahead, the Vorbis track as a stream sound that drives the clock),
// every other file through the system's movie player (KvMovieSystem below; DirectShow on
// Windows).
//
// A graphic loaded from a movie file (KvGraphics) opens a movie here and registers a frame
// callback; before each draw of that graphic UpdateMovie moves the movie to the frame its clock
// says and, when a new frame exists, the callback copies it into the graphic's texture.
//
// Threads: everything here belongs to the main thread except the decode thread of each Theora
// movie, which shares its TheoraDecoder under the decoder's lock (requests, thread state, current
// packet, ring entries, decoder position), and the system player's own thread (KvMovieSystem).
#pragma once

#include <stdint.h>

#include "KvBaseImage.h"
#include "KvHandle.h"
#include "KvStream.h"

namespace Kelvra {

struct TheoraDecoder;
struct SystemMovie;
struct MovieHandle;
struct DevSurface;

typedef void (*MovieFrameCallback)(MovieHandle* movie, void* user);

struct MovieHandle {
    HandleHeader header;
    int paused;      // 1 paused or stopped, 0 playing
    int playType;    // PlayType: bit 1 loop
    int wasPlaying;  // set by play, cleared by an explicit pause or by stopping at the end
    int newFrame;
    int splitAlpha, keepAlpha;
    int width, height;
    // Theora
    int isTheora;
    TheoraDecoder* theora;
    uintptr_t stream;
    double frameRate;
    int lengthMs;
    int sound;       // the sound track, -1 none
    int soundLengthMs;
    int shorterThanSound;
    int64_t playStart;  // microseconds
    // the system player
    SystemMovie* system;
    int64_t duration;      // 100-ns units
    int64_t stopPosition;
    int tempCopy;
    char tempName[kMaxPath];
    // the current frame
    BaseImage frameImage;  // a view (the system player's frame) or unused (Theora)
    BaseImage* frame;
    MovieFrameCallback callback;
    void* callbackUser;
    int callbackRan;
    int frameLost;  // the device was lost: the next update writes the frame again
};

// ---------------------------------------------------------------- the layer
int InitMovies();   // opens the kind; -1 if already open
int EndMovies();    // closes it, releasing every movie
void BuildMovieColorTables();

// flags: bit 0 split alpha, bit 1 keep alpha.  -1 on failure (logged).
int OpenMovie(int flags, const char* path, int* width, int* height);
int SetMovieFrameCallback(int handle, MovieFrameCallback callback, void* user);
// playType -1: the stored one; 0 is played as 1.  resumeOnly: only a movie that was playing.
int PlayMovie(int handle, int playType, int resumeOnly);
int PauseMovie(int handle, int keepWasPlaying);
int UpdateMovie(int handle);
void PauseAllMovies();
void ResumeAllMovies();
int ReleaseMovieSurface(int handle);
int RefreshMovies();
MovieHandle* GetMovie(int handle);
// Moves a movie to a time (ms, clamped to its length) and gives its current time and length.
int SeekMovie(int handle, int milliseconds);
int MovieCurrentTime(int handle);
int MovieLength(int handle);
// The Theora frame shown now (its index), or -1 for a system-player movie or a bad handle.
int MovieCurrentFrame(int handle);

// ---------------------------------------------------------------- movie graphics
// A graphic of a movie file: the movie opened, a graphic of its size (opaque), the frame
// callback registered and the first frame written.  The graphic handle, or -1.
int LoadMovieGraphic(const char* fileName);
// The movie handle of a movie graphic, or -1.
int MovieOfGraphic(int graphic);
// Installs the layer's part in the device's life (the YUV surfaces on a device loss).
void RegisterMovieLayer();

// ---------------------------------------------------------------- the Theora decoder
// Opens the Ogg Theora stream of an open file of the table (the decoder keeps a copy of the
// table and reads only through it).  Null when the file is no Ogg Theora file or a table cannot
// be made (the texts logged).  ringSize: frames decoded ahead (at most 10).
TheoraDecoder* OpenTheora(const StreamFunctions* functions, uintptr_t stream, int ringSize);
void ReleaseTheora(TheoraDecoder* decoder);
double TheoraFrameRate(const TheoraDecoder* decoder);
int TheoraFrameCount(const TheoraDecoder* decoder);
int TheoraWidth(const TheoraDecoder* decoder);
int TheoraHeight(const TheoraDecoder* decoder);
int TheoraCurrentFrame(const TheoraDecoder* decoder);
int SeekTheoraFrame(TheoraDecoder* decoder, int index);
int AdvanceTheoraFrames(TheoraDecoder* decoder, int count);
// 1 when it wrote the current frame into a target that lacked it, else 0.
int OutputTheoraFrame(TheoraDecoder* decoder, int toImage, int toSurface);
BaseImage* TheoraImage(TheoraDecoder* decoder);
DevSurface* TheoraSurface(TheoraDecoder* decoder);
void MarkTheoraSurfaceLost(TheoraDecoder* decoder);
// The device could not use the surface: frames go through the 32-bit image from now on.
void RefuseTheoraSurface(TheoraDecoder* decoder);
// Whether the decode thread still runs (not ended), for tests.
int TheoraThreadState(TheoraDecoder* decoder);

// The BT.601 conversion of one studio-range sample triple, through the colour tables: B, G, R
// bytes written to out.
void MovieYuvToBgr(int y, int u, int v, unsigned char* out);

// ---------------------------------------------------------------- the system's movie player
// Supplied by Windows/KvMovieDirectShow.cpp (DirectShow) and Host/KvMovieHost.cpp (none).
struct SystemMovieInfo {
    int width, height, pitch;
    int format;  // 0 24-bit RGB, 1 32-bit XRGB
    int64_t duration;      // 100-ns units, 0 when unknown
    int64_t stopPosition;
};
// Opens a file of the file system (path in the library's code page).  Logs the reason and gives
// null when it cannot.
SystemMovie* SystemMovieOpen(const char* path, SystemMovieInfo* info);
void SystemMovieRelease(SystemMovie* movie);
int SystemMovieRun(SystemMovie* movie);
// 0, or 1 when the movie cannot be paused (nothing changes then).
int SystemMoviePause(SystemMovie* movie);
// 1 once per new frame the player delivered.
int SystemMovieTakeNewFrame(SystemMovie* movie);
// Copies the newest frame (pitch x height bytes, rows top to bottom) into out.  0, or -1.
int SystemMovieCopyFrame(SystemMovie* movie, unsigned char* out, int outPitch);
int64_t SystemMoviePosition(SystemMovie* movie);
int SystemMovieSetPosition(SystemMovie* movie, int64_t position);
// A new empty temporary file opened for writing (PlatformFileWrite / PlatformFileClose), its
// full name in name (kMaxPath bytes); null when none can be made.
void* SystemMakeTempCopyFile(char* name);

}  // namespace Kelvra
