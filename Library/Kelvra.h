/* Kelvra.h — the public interface of the Kelvra game library.
 *
 * Flat C-style functions on integer handles.  Unless a function says otherwise it returns 0 on
 * success and -1 on failure, writes the reason of a failure to "Log.txt" (Shift-JIS), and must
 * be called from the main thread: the thread that called InitLibrary.
 */
#ifndef KELVRA_H
#define KELVRA_H

#include <stddef.h>
#include <stdint.h>

/* <mmsystem.h> makes PlaySound a macro for its own PlaySoundA; the library's PlaySound is a
 * function of its own.  Include this header after <windows.h> and <mmsystem.h>: included later,
 * they would define the macro again over the library's name. */
#ifdef PlaySound
#undef PlaySound
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ life cycle and clocks */

/* Starts the library: log, system binding and every subsystem.  0 also when it is already
 * started; -1 when a start-up step fails (everything started is ended again).
 * Serialised with PumpMessages and EndLibrary; any thread, but it makes that thread the main
 * thread. */
int InitLibrary(void);

/* Handles window messages and the library's per-frame work.  Call once per frame.  Returns -1
 * once the program should end (its window was closed), and on every later call; else 0.  Does
 * not return while the window is inactive or minimised. */
int PumpMessages(void);

/* Ends the library and releases everything it still holds; blocks still allocated afterwards
 * are listed in the log.  0 (also when it was not started). */
int EndLibrary(void);

/* ------------------------------------------------------------------ window and screen
 *
 * The library has one window: class "D123987X", title "Kelvra".  Its mode and the screen mode
 * are settings a program makes before InitLibrary; both may also change while it runs. */

/* 1: windowed; 0: full screen (the default).  Before InitLibrary it only records the choice.
 * While running it restyles the window and rebuilds the screen: 0, or -1 when a full-screen
 * switch asks for a size the display does not list (nothing changes then).  Main thread only. */
int ChangeWindowMode(int windowed);

/* Shows (1) or hides (0) the mouse cursor over the window; -1 applies the current choice again.
 * 0.  Main thread only. */
int ShowMouseCursor(int flag);

/* The screen size and colour depth (8, 16 or 32 bits; a windowed screen takes the desktop's
 * depth) and refresh rate (0: the driver's default).  Before InitLibrary it only records them
 * (default 640 x 480 at 16 bits) and returns 0.  While running it rebuilds the device, dropping
 * every graphic, and resizes the window: 0 when the requested mode is now in effect (windowed:
 * colour bits and refresh rate included), -2 when the mode changed but fell back to the default
 * 640 x 480, else -1.  A width or height below 1 or other colour bits: -1.  Main thread only. */
int SetScreenMode(int width, int height, int colourBits, int refreshRate);

/* Shows the frame drawn so far and paces it to the display (the device waits for the vertical
 * blank).  0, also when the device failed to present; -1 before InitLibrary and once the library
 * is ending or its window was closed.  Main thread only. */
int PresentFrame(void);

/* The display modes of the primary display with more than 15 bits per pixel, in the order the
 * system lists them.  An index out of range gives -1 in every field.  IsDisplayModeListed is 1
 * when a mode of that size and depth exists at any refresh rate, else 0.  Main thread only. */
typedef struct KvDisplayMode {
    int width, height, colourBits, refreshRate;
} KvDisplayMode;
int CountDisplayModes(void);
KvDisplayMode ReadDisplayModeEntry(int index);
int IsDisplayModeListed(int width, int height, int colourBits);

/* Milliseconds of the system's multimedia clock (never negative), or -1 before InitLibrary. */
int ElapsedMilliseconds(void);

/* Microseconds of the performance counter (or the millisecond clock x 1000 without one), or -1
 * before InitLibrary. */
long long ElapsedMicroseconds(void);

/* The local date and time. */
typedef struct KvDateTime {
    int year, month, day, hour, minute, second;
} KvDateTime;
int CurrentDateTime(KvDateTime* out);

/* ------------------------------------------------------------------ files and archives
 *
 * Every file the library reads goes through one table of twelve stream functions.  The table
 * installed by default serves a path from a packed archive beside its folder when there is one,
 * and from the file system otherwise: C:\GAME\DATA\IMG\A.PNG is the file IMG\A.PNG inside
 * C:\GAME\DATA.KVA when that archive exists (then a file missing from it is missing, even when a
 * plain file of that name exists), else the plain file.  Inside archives, upper and lower case
 * of single-byte letters do not matter.  tools/kvpack makes the archives.
 *
 * Stream handles are pointer-sized; 0 means failure.  Find handles are pointer-sized too, with
 * (uintptr_t)-1 for "nothing found". */

/* A file or folder reported by a search. */
typedef struct KvFileInfo {
    char name[260];           /* the name as stored, without its folder */
    int directory;            /* 1 for a folder */
    unsigned long long size;
    KvDateTime creationTime;  /* local time */
    KvDateTime lastWriteTime; /* local time */
} KvFileInfo;

/* The stream table, in this order.  A program may supply its own (ChangeStreamFunctions); every
 * later file access of the library then goes through it.
 *   Open      path, cache flag (a worker thread with a read-ahead cache), block flag (pass 1),
 *             no-wait flag (reads return at once; poll IdleCheck before using the data)
 *             -> stream handle, 0 on failure
 *   Close     -> 0, -1 on failure
 *   Tell      -> position, -1 on failure
 *   Seek      offset, origin (0 start, 1 current, 2 end) -> 0, -1 on failure
 *   Read      destination, block size, block count -> whole blocks read
 *   Eof       -> -1 once a read has met the end (until the next Seek), else 0
 *   IdleCheck -> 1 when no read is pending, else 0
 *   ChangeDir path; GetDir buffer of at least 260 bytes (the current directory)
 *   FindFirst pattern with "*" and "?", info (may be NULL) -> find handle, (uintptr_t)-1 if none
 *   FindNext  -> 0, -1 when there is no further match
 *   FindClose -> 0 */
typedef struct KvStreamFunctions {
    uintptr_t (*Open)(const char* path, int cacheFlag, int blockFlag, int noWaitFlag);
    int (*Close)(uintptr_t stream);
    int64_t (*Tell)(uintptr_t stream);
    int (*Seek)(uintptr_t stream, int64_t offset, int origin);
    size_t (*Read)(void* destination, size_t blockSize, size_t blockCount, uintptr_t stream);
    int (*Eof)(uintptr_t stream);
    int (*IdleCheck)(uintptr_t stream);
    int (*ChangeDir)(const char* path);
    int (*GetDir)(char* buffer);
    uintptr_t (*FindFirst)(const char* pattern, KvFileInfo* info);
    int (*FindNext)(uintptr_t find, KvFileInfo* info);
    int (*FindClose)(uintptr_t find);
} KvStreamFunctions;

/* Copies the twelve entries of table over the current ones; NULL installs the default table
 * (the archive-aware one, or the plain file system's while SetDirectFileAccess is on).  0.
 * File handles already open keep the table they were opened with until they are closed; a
 * program's own stream handles belong to the table that opened them.  Main thread only. */
int ChangeStreamFunctions(const KvStreamFunctions* table);

/* Settings of the default table.  Main thread only; make them before files are opened (an
 * archive already opened keeps the key it was opened with).  Each returns 0, or -1 for a value
 * it refuses. */
/* The extension that names a folder's archive: up to 63 bytes; NULL or "" restores "KVA". */
int SetArchiveExtension(const char* extension);
/* 1: look for a plain file first and in archives only when there is none.  Default 0. */
int SetPlainFilesFirst(int flag);
/* The key string archives are opened with (the one given to kvpack -k).  NULL or "" goes back to
 * the default key.  Only its first 12 bytes count.  The library never logs it. */
int SetArchiveKeyString(const char* key);
/* The byte value the default key is made from (0..255), and the byte of the alternative key
 * that is tried when an archive does not open with the first.  Archives must be packed with
 * the same values (kvpack -d, -A). */
int SetArchiveDefaultKeyValue(int value);
int SetArchiveAlternativeKeyValue(int value);
/* 1: ChangeStreamFunctions(NULL) (and InitLibrary) install the plain file system's table, which
 * never looks into archives.  Default 0. */
int SetDirectFileAccess(int flag);

/* Reading a program's own data files through the stream table, archives included.  File handles
 * exist between InitLibrary and EndLibrary; EndLibrary closes those still open.  Main thread
 * only.  Each returns -1 (and logs the reason) for an invalid handle. */
/* Opens a file -> file handle, or -1 when it does not open. */
int OpenFileToHandle(const char* path);
/* A file handle over a copy of size bytes of memory -> file handle, or -1. */
int OpenMemoryToFileHandle(const void* data, size_t size);
/* Reads up to bytes bytes -> the number read (0 at the end), or -1. */
long long ReadFileHandle(int fileHandle, void* buffer, long long bytes);
/* Moves the position (origin 0 start, 1 current, 2 end), kept within 0..size -> 0, or -1. */
int SeekFileHandle(int fileHandle, long long offset, int origin);
/* The position, or -1. */
long long TellFileHandle(int fileHandle);
/* The file's size in bytes, or -1. */
long long GetFileHandleSize(int fileHandle);
/* 1 when the position is at the end of the file, 0 before it, -1 for an invalid handle. */
int IsFileHandleAtEnd(int fileHandle);
/* Closes the file -> 0, or -1. */
int CloseFileHandle(int fileHandle);

/* ------------------------------------------------------------------ soft images */

/* Loads an image file (BMP, JPEG, PNG, TGA, DDS or the library's raw "BGRA" format) into main
 * memory.  Returns a soft-image handle, or -1 (nothing is left behind).  With SetUseAsyncLoading
 * on, the handle comes back at once and the file is read on a loading worker; a file that then
 * fails to load releases the handle (its reason is in the log).  Main thread only. */
int LoadSoftImageFile(const char* fileName);

/* Reads one pixel: channels 0-255; each output may be null.  Palette images (and the 8-bit grey
 * of JPEG and PNG) give their palette entry, with alpha = the entry's reserved byte (0 for BMP
 * and PNG palettes).  Formats without alpha whose red, green and blue are 8 bits wide leave *a
 * untouched; other formats without alpha store 0.  0, or -1 for a bad handle, a soft image
 * still loading or a position outside the image.  Main thread only. */
int ReadSoftImagePixel(int handle, int x, int y, int* r, int* g, int* b, int* a);

/* Releases a soft image; one still loading has its load cancelled, or waited for when a worker
 * has already started it.  0, or -1 for a bad handle.  Main thread only. */
int FreeSoftImage(int handle);

/* ------------------------------------------------------------------ loading on worker threads
 *
 * The library keeps 32 loading workers at the lowest priority, of which at most (logical
 * processors - 1, at least 1) run at once.  With asynchronous loading on, the loaders
 * (LoadSoftImageFile, LoadGraphicFile, LoadSound) return their handle at once and read and
 * decode the file on a worker; work that needs the main thread (making textures and sound
 * buffers) is handed to it and done in PumpMessages, so keep pumping while loads are in flight.
 * Until its load ends a handle is refused by the calls that use it: the draws of a graphic still
 * loading draw nothing and return 0, every other call (sizes, playing, volumes, reading pixels)
 * returns -1 and does nothing.  Freeing it cancels a load no worker has started, or waits for
 * one that runs.  A load that fails releases its handle (GetAsyncLoadState then gives -1) and
 * writes the log line the same load done at once writes.  Loads are started oldest first.  A
 * lost device rebuilt while loads are in flight takes the graphics already on the device with
 * it.  EndLibrary cancels or finishes the loads still in flight. */

/* 1: the loaders above load on the workers from now on; 0 (the default): every load is done
 * before the loader returns.  Loads already queued go on.  0.  Main thread only. */
int SetUseAsyncLoading(int useFlag);
/* The setting: 1 or 0. */
int GetUseAsyncLoading(void);

/* 1 while the handle's load is in flight, 0 once it can be used, -1 for a handle that is not
 * valid (never issued, freed, or released because its load failed).  Any kind of handle.  Main
 * thread only. */
int GetAsyncLoadState(int handle);

/* The number of loads queued or running; 0 before InitLibrary and after EndLibrary. */
int GetAsyncLoadCount(void);

/* ------------------------------------------------------------------ sound
 *
 * Sounds are handles.  Files: WAVE (PCM 8/16/24/32 bits, 32-bit float, and compressed forms the
 * system's Audio Compression Manager decodes), Ogg Vorbis and MP3, read through the stream table
 * (archives included).  The library plays them on XAudio2 (2.8, else 2.7) or DirectSound when
 * XAudio2 is missing or switched off.  A normal sound is held whole, in up to ten buffers that
 * take turns so it can overlap itself; a sound of 181 seconds or more, or one loaded while the
 * create kind is not 0, streams: it is decoded while it plays, one second ahead at most.
 * Volumes and pans are in hundredths of a decibel: volume 0 is full, -10000 silent; pan -10000
 * is full left, 10000 full right.  Sounds pause while the window is inactive and go on when it
 * is active again.  Every function returns -1 while the library has no sound device. */

/* Settings made before InitLibrary.  SetUseDirectSound(1) skips XAudio2.  SetSoundOutputRate:
 * the mixing rate, 8000-192000 (default 44100).  0, or -1 once the library is running or for a
 * value out of range. */
int SetUseDirectSound(int flag);
int SetSoundOutputRate(int rate);

/* How LoadSound builds the sounds that follow: 0 normal (the default), 2 a stream sound decoded
 * from the file kept in memory, 3 a stream sound decoded straight from the file.  0, or -1 for
 * another value.  Main thread only. */
int SetSoundCreateKind(int kind);

/* Loads a sound file with bufferCount buffers (1-10) -> sound handle, or -1 (logged).  With
 * SetUseAsyncLoading on, the handle comes back at once and the file is read and decoded on a
 * loading worker; until that ends PlaySound and the other calls on it return -1 (they do not
 * wait and play nothing later); a file that fails to load releases the handle.  Main thread
 * only. */
int LoadSound(const char* fileName, int bufferCount);

/* A stream sound built from up to three sources played one after the other: MakeStreamSound
 * gives an empty handle, each AddStreamSound* adds a source that plays loopCount + 1 times
 * (loopCount -1: for ever) before the next one starts.  Every source must decode to the same PCM
 * format as the first.  AddStreamSoundMemory copies the block.  0, or -1 (logged: a fourth
 * source, another format, a sound that is playing or is not a stream).  Main thread only. */
int MakeStreamSound(void);
int AddStreamSoundFile(int handle, const char* fileName, int loopCount);
int AddStreamSoundMemory(int handle, const void* data, size_t size, int loopCount);

/* Plays a sound.  playType: 0 normal (returns once the sound has ended, or when the program is
 * told to end), 1 in the background (returns at once), 3 looping in the background.  fromTheTop
 * 1 starts from the beginning; with 0 a sound that is playing goes on untouched and a stopped
 * one resumes where it stopped.  0, or -1.  Main thread only. */
int PlaySound(int handle, int playType, int fromTheTop);
/* Loads a file, plays it and deletes it once it has ended (playType as above).  0, or -1. */
int PlaySoundFile(const char* fileName, int playType);
/* Stops a sound (it keeps its position).  0, or -1. */
int StopSound(int handle);
/* 1 while the sound plays (also while it is paused by an inactive window), 0 when not, -1 for a
 * bad handle. */
int IsSoundPlaying(int handle);
/* Releases one sound, or all of them.  0, or -1. */
int DeleteSound(int handle);
int DeleteAllSounds(void);

/* Volume of every channel, one channel's volume (channel 0-7), pan and frequency (samples a
 * second; 0 or less: the sound's own rate).  They apply at once and to every later play.
 * 0, or -1. */
int SetSoundVolume(int handle, int volume);
int SetSoundChannelVolume(int handle, int channel, int volume);
int SetSoundPan(int handle, int pan);
int SetSoundFrequency(int handle, int frequency);

/* The sound's length and the position played so far (stream sounds: the time played, at most
 * the length), in milliseconds, or -1. */
int SoundTotalTime(int handle);
int SoundCurrentTime(int handle);

/* ------------------------------------------------------------------ input
 *
 * Keys are named by the DirectInput keyboard scan codes (0x01 Escape, 0x1C Enter, 0x2A left
 * shift, 0x39 space, 0xC8 up, 0xCB left, 0xCD right, 0xD0 down, ...; the KEY_ names below are a
 * few of them).  The keyboard is read through DirectInput or, where that is not used (no
 * DirectInput, or from Windows Vista on unless SetDirectInputKeyboardOnNewOs(1)), through
 * GetKeyboardState; both give the same codes.  Typed text is a separate byte queue: a key can be
 * held and also type characters. */
#define KEY_ESCAPE 0x01
#define KEY_BACK 0x0E
#define KEY_TAB 0x0F
#define KEY_RETURN 0x1C
#define KEY_LCONTROL 0x1D
#define KEY_LSHIFT 0x2A
#define KEY_Z 0x2C
#define KEY_X 0x2D
#define KEY_RSHIFT 0x36
#define KEY_SPACE 0x39
#define KEY_UP 0xC8
#define KEY_LEFT 0xCB
#define KEY_RIGHT 0xCD
#define KEY_DOWN 0xD0

/* Settings, made before InitLibrary (they take effect at the next start of the input).  Each
 * returns 0.
 * SetUseDirectInput(0): no DirectInput at all (keyboard through GetKeyboardState, joypads
 * through winmm).  Default 1.
 * SetKeyboardByWin32(1): the keyboard through GetKeyboardState even with DirectInput.  Default 0.
 * SetDirectInputKeyboardOnNewOs(1): the DirectInput keyboard also from Windows Vista on.
 * Default 0.
 * SetJoypadForceFeedback(0): joypads get no force-feedback effects.  Default 1.
 * SetUseIme(1): the window takes input-method (IME) input; its result strings arrive in the
 * typed-text queue.  Default 0 (the IME is switched off for the window). */
int SetUseDirectInput(int flag);
int SetKeyboardByWin32(int flag);
int SetDirectInputKeyboardOnNewOs(int flag);
int SetJoypadForceFeedback(int flag);
int SetUseIme(int flag);

/* 1 while the key with the code (0..255) is held, else 0 (also for a code out of range and
 * before InitLibrary).  Reads the keyboard at most once per millisecond, handling window
 * messages first; waits while the window is inactive.  Main thread only. */
int IsKeyDown(int code);

/* The mouse cursor in client-area pixels (windowed) or screen pixels (full screen); may be
 * outside the window.  Either pointer may be NULL.  0, or -1 when it cannot be read.  Main
 * thread only. */
int GetMousePosition(int* x, int* y);

/* The mouse buttons held: 1 left, 2 right, 4 middle (or-ed), as of the last key reading.
 * Main thread only. */
int GetMouseButtons(void);

/* Takes the oldest entry of the click log (up to 32 button presses in the window are kept; a
 * press beyond that is dropped): the button (1 left, 2 right, 4 middle) and the cursor position
 * as GetMousePosition gives it when the press was seen.  Pointers may be NULL.  0, or -1 when
 * the log is empty.  Main thread only. */
int TakeMouseClick(int* button, int* x, int* y);

/* The sum of the wheel's turns since InitLibrary, 120 per notch (positive away from the user,
 * or to the right for the horizontal wheel).  Main thread only. */
int GetMouseWheelTotal(int horizontal);

/* The number of joypads found at start-up (0..16).  Main thread only. */
int GetJoypadCount(void);

/* Vibrates joypad pad (from 1) with power 0..10000 (above 10000 counts as 10000) for
 * milliseconds (-1: until stopped).  Above 5000 the strong motor joins in.  Pads vibrate only
 * while the window is active.  0, or -1 for a pad that does not exist or a bad value.  Main
 * thread only. */
int StartJoypadVibration(int pad, int power, int milliseconds);
/* Stops the pad's vibration.  0, or -1 for a pad that does not exist.  Main thread only. */
int StopJoypadVibration(int pad);

/* Typed text: the bytes of typed characters in order (a double-byte Shift-JIS character as its
 * two bytes, never split), control codes (0x08 Backspace, 0x09 Tab, 0x0D Enter, 0x1B Escape,
 * 0x01/0x03/0x16/0x18 Ctrl+A/C/V/X; from the keys: 0x10 Delete, 0x1D left, 0x1C right, 0x1E up,
 * 0x1F down, 0x1A Home, 0x19 End, 0x17 Page Up, 0x15 Page Down) and IME results.  Up to 1024
 * bytes wait; further ones are dropped.
 * TakeInputChar: the next byte (0..255), or 0 when none waits; remove 0 leaves it waiting.
 * PushInputChar: puts a byte into the queue as if typed: 0, or -1 when it is full.
 * Main thread only. */
int TakeInputChar(int remove);
int PushInputChar(int byte);

/* ------------------------------------------------------------------ vector and matrix math
 * Row vectors: a point is transformed as point x matrix, the translation sits in row 3, and in
 * a product A x B, A is applied first.  Left-handed (+z away from the viewer), projected depth
 * 0..1, projection aspect = height / width (a negative aspect takes the screen's, 0.75 without
 * one).  Pure functions, callable from any thread; out may equal an input. */

typedef struct Vec3 {
    float x, y, z;
} Vec3;

/* m[row][col], stored row by row. */
typedef struct Mat4 {
    float m[4][4];
} Mat4;

int MatIdentity(Mat4* out);
/* out = a x b; a null out writes nothing.  0. */
int MatMultiply(Mat4* out, const Mat4* a, const Mat4* b);
/* fov: vertical angle in radians.  -1 (out untouched) when far and near (nearly) coincide or fov
 * is 0. */
int MatPerspectiveFov(Mat4* out, float fov, float zNear, float zFar, float aspect);
/* A view volume height tall and height / aspect wide.  -1 when near equals far. */
int MatOrtho(Mat4* out, float height, float zNear, float zFar, float aspect);
int MatTranspose(Mat4* out, const Mat4* in);
/* -1 (out untouched) for a singular matrix (|determinant| < 1e-7). */
int MatInverse(Mat4* out, const Mat4* in);
/* Maps projected x, y in -1..1 to pixels centred on (centreX, centreY), y growing downwards. */
int MatViewport(Mat4* out, float centreX, float centreY, float width, float height);
/* A view matrix; up must not be parallel to target - eye. */
int MatLookAt(Mat4* out, const Vec3* eye, const Vec3* target, const Vec3* up);
/* No guard: a zero vector gives non-finite components. */
int VecNormalize(Vec3* out, const Vec3* in);
int VecSub(Vec3* out, const Vec3* a, const Vec3* b);
int VecCross(Vec3* out, const Vec3* a, const Vec3* b);
float VecDot(const Vec3* a, const Vec3* b);
/* Point transform (w = 1, no division by w'). */
int VecTransform(Vec3* out, const Vec3* in, const Mat4* m);
/* Direction transform: the 3 x 3 part only. */
int VecTransformSR(Vec3* out, const Vec3* in, const Mat4* m);
/* All four components: (in, *inW) x m gives (out, *outW). */
int VecTransform4(Vec3* out, float* outW, const Vec3* in, const float* inW, const Mat4* m);

Mat4 GetIdentityMatrix(void);
Mat4 GetProductMatrix(Mat4 a, Mat4 b);
/* Rotation about y by angle radians: x' = x cos + z sin, z' = -x sin + z cos. */
Mat4 GetRotationYMatrix(float angle);
Mat4 GetTranslationMatrix(float x, float y, float z);
Vec3 GetCross(Vec3 a, Vec3 b);
float GetSquaredLength(Vec3 v);
Vec3 GetTransformed(Vec3 v, Mat4 m);
Vec3 GetTransformedSR(Vec3 v, Mat4 m);
/* (-1, -1, -1) for a vector whose squared length is below 1e-7. */
Vec3 GetNormalized(Vec3 v);
/* 0 for a vector whose squared length is below 1e-7. */
float GetLength(Vec3 v);

/* The points with a*x + b*y + c*z + d = 0. */
typedef struct Plane {
    float a, b, c, d;
} Plane;

/* The plane through point with the given normal: (a, b, c) = normal / |normal| and
 * d = -((a, b, c) . point).  No guard: a zero normal gives non-finite values. */
void PlaneFromPointNormal(Plane* out, const Vec3* point, const Vec3* normal);

/* A rectangle in pixels (right and bottom exclusive), laid out as the Win32 RECT, so a RECT* may
 * be passed where a KvRect* is asked. */
typedef struct KvRect {
    int32_t left, top, right, bottom;
} KvRect;

/* Narrows rect to its intersection with clip: a right (bottom) edge left of (above) its left
 * (top) edge is first moved onto it, then every edge is clamped into clip.  A rectangle wholly
 * outside clip collapses to zero width or height on clip's nearest edge.  0. */
int ClipRect(KvRect* rect, const KvRect* clip);

/* ------------------------------------------------------------------ sockets
 *
 * TCP connections as socket handles.  By default a connection carries messages: each message
 * travels as a 32-bit little-endian length and then that many bytes, and the peer receives the
 * messages exactly as they were sent (0 bytes up to the maximum length).  Nothing blocks: the
 * calls queue and take data, and the work happens in PumpMessages, where the library receives,
 * sends, accepts and connects as the system reports each socket ready.  A peer that is slow or
 * silent only leaves its handle waiting.
 *
 * The network starts on the first ListenSocket or ConnectSocket (after InitLibrary) and ends
 * with EndLibrary, which closes every socket; the settings last until then.  A connection that
 * has ended (the peer closed it, it failed, or the peer broke the rules) keeps its handle until
 * the program has taken every message it completed; then TakeLostSocket reports it and, unless
 * SetKeepLostSockets(1) was set when it was made, the handle is released one PumpMessages later.
 * A peer that announces a message longer than the maximum (SetSocketMaxMessageLength, 16 MiB by
 * default) is disconnected, with a line in the log, before anything is allocated for it; a peer
 * that closes in mid-message loses that message (logged).  Main thread only. */

/* The states GetSocketState reports. */
#define SOCKET_STATE_CONNECTING 0 /* looking the name up or connecting */
#define SOCKET_STATE_CONNECTED 1
#define SOCKET_STATE_LOST 2       /* the peer closed the connection, or it broke off */
#define SOCKET_STATE_ERROR 3      /* it could not connect, or failed (see the log) */

/* Settings for the sockets made after the call.  1: no framing (SendSocketBytes,
 * TakeSocketBytes); default 0.  0. */
int SetSocketRawMode(int flag);
/* 1: a socket whose connection ended keeps its handle until CloseSocketHandle; default 0.  0. */
int SetKeepLostSockets(int flag);
/* The longest message a peer may announce, 1 byte to 1 GiB; 0 restores 16 MiB.  0, or -1. */
int SetSocketMaxMessageLength(int bytes);

/* Listens for connections on the port (0: a port the system picks, see GetListenSocketPort) on
 * every address of the machine: IPv4 (ipv6 0) or IPv6 (ipv6 1, which also takes IPv4
 * connections where the system allows it).  One listening port at a time.  0, or -1. */
int ListenSocket(int port, int ipv6);
/* Stops listening; connections already accepted stay.  0, or -1 when not listening. */
int StopListenSocket(void);
/* The port listened on, or -1. */
int GetListenSocketPort(void);
/* The next connection accepted since the last call, as a socket handle, or -1 when none is
 * waiting. */
int TakeAcceptedSocket(void);

/* Connects to a host name or a numeric IPv4 or IPv6 address and port.  Returns a socket handle at
 * once, in SOCKET_STATE_CONNECTING; the name is looked up on the library's network thread and
 * each address it gives is tried in turn during PumpMessages.  Messages sent meanwhile go once
 * it is connected.  -1 (logged) for a bad name or port. */
int ConnectSocket(const char* host, int port);

/* SOCKET_STATE_..., or -1 (not logged) for a handle that is not a socket (anymore). */
int GetSocketState(int handle);
/* The next socket whose connection ended since the last call (its handle may already be
 * released), or -1 when none. */
int TakeLostSocket(void);

/* Queues one message of size bytes (0 allowed) and sends what the socket takes now; the rest
 * leaves during PumpMessages.  0, or -1 (nothing queued) when the connection has ended. */
int SendSocketMessage(int handle, const void* data, int size);
/* Messages received whole and not yet taken, or -1. */
int GetSocketMessageCount(int handle);
/* The size of the next message, or -1 when none is waiting. */
int GetSocketMessageSize(int handle);
/* Takes the next message into buffer -> its size; -1 when none is waiting (not logged), or when
 * it is larger than bufferSize (logged; the message stays). */
int TakeSocketMessage(int handle, void* buffer, int bufferSize);
/* Bytes queued to send that have not left yet, or -1. */
int GetSocketSendPending(int handle);

/* Raw sockets (SetSocketRawMode(1)): bytes as they come.  SendSocketBytes queues and sends as
 * SendSocketMessage does.  TakeSocketBytes takes up to bufferSize bytes -> the number taken (0
 * when none is waiting), or -1.  GetSocketByteCount: bytes waiting, or -1. */
int SendSocketBytes(int handle, const void* data, int size);
int TakeSocketBytes(int handle, void* buffer, int bufferSize);
int GetSocketByteCount(int handle);

/* The peer's address as text ("127.0.0.1", "::1") and its port; either output may be null.
 * 0, or -1 (also while the name is being looked up). */
int GetSocketPeerAddress(int handle, char* text, int textSize, int* port);

/* Closes the connection and releases the handle.  Messages still queued leave first (for at
 * most 10 seconds) while the handle is already unusable.  0, or -1. */
int CloseSocketHandle(int handle);
/* ------------------------------------------------------------------ drawing
 *
 * Every drawing call draws into the current draw target (the back buffer, the front screen or a
 * graphic made drawable), inside its draw area, with the current draw settings.  Colours given
 * as r, g, b are 0..255.  Without a Direct3D device (the software screen) targets can still be
 * chosen and cleared; the drawing calls then return -1. */

/* Draw targets and graphics that are not handles. */
#define TARGET_BACK_BUFFER (-2)
#define TARGET_FRONT_BUFFER (-4)
#define NO_GRAPHIC (-5)

/* Blend modes (SetDrawBlendMode); the parameter (0..255) is the opacity of what is drawn. */
#define BLEND_NONE 0
#define BLEND_ALPHA 1
#define BLEND_ADD 2
#define BLEND_SUB 3
#define BLEND_MUL 4

/* Texture filtering (SetDrawMode). */
#define DRAW_MODE_NEAREST 0
#define DRAW_MODE_BILINEAR 1
#define DRAW_MODE_ANISOTROPIC 2

/* A colour as four bytes in memory order blue, green, red, alpha (the 32-bit value
 * a << 24 | r << 16 | g << 8 | b). */
typedef struct ColorU8 {
    unsigned char b, g, r, a;
} ColorU8;

/* Chooses the draw target: TARGET_BACK_BUFFER, TARGET_FRONT_BUFFER (the initial one: what is
 * drawn there is shown within 32 ms without PresentFrame) or a drawable graphic.  Resets the
 * draw area when the size changes, and always the world matrix and the camera.  0, or -1 before
 * InitLibrary or for a handle that is not a drawable graphic (nothing changes then).  Main
 * thread only. */
int SetDrawTarget(int target);

/* The clip rectangle of the current target: the corners are ordered and clamped to the target.
 * An area of zero width or height makes drawing do nothing until another is set.  0, or -1 when
 * the target is no longer valid.  Main thread only. */
int SetDrawArea(int x1, int y1, int x2, int y2);

/* The colour ClearTarget fills with (also the colour the screen shows when the device is made;
 * may be set before InitLibrary).  Stored as given.  Always 0. */
int SetClearColor(int r, int g, int b);

/* Clears the whole target, or one rectangle of it (rect null, or with a negative left or top:
 * the whole target), to the clear colour, and the depth buffer.  0.  Main thread only. */
int ClearTarget(const KvRect* rect);

/* Blend mode (BLEND_...) and its parameter (clamped to 0..255).  0.  Main thread only. */
int SetDrawBlendMode(int mode, int param);

/* Alpha test: mode -1 keeps the library's own transparency handling; otherwise a comparison
 * (2 less, 3 equal, 4 less-or-equal, 5 greater, 6 not-equal, 7 greater-or-equal, 8 always)
 * against ref (clamped to 0..255).  0.  Main thread only. */
int SetDrawAlphaTest(int mode, int ref);

/* The colour drawing is multiplied by; each channel clamped to 0..255 (255, 255, 255: none).
 * SetDrawBrightColor takes it as 0xRRGGBB (the top byte is ignored).  0.  Main thread only. */
int SetDrawBright(int r, int g, int b);
int SetDrawBrightColor(unsigned int rgb);

/* Texture filtering: DRAW_MODE_NEAREST (default), DRAW_MODE_BILINEAR or DRAW_MODE_ANISOTROPIC.
 * 0, or -1 for another mode.  Main thread only. */
int SetDrawMode(int mode);

/* Depth testing and depth writing on (1) or off (0) for 3D and also 2D drawing; the third
 * switches the test for 3D drawing alone.  0.  Main thread only. */
int EnableDepthTest3D(int flag);
int EnableDepthWrite3D(int flag);
int EnableDepthTest3DOnly(int flag);

/* The colour in the screen's pixel layout: 0x00RRGGBB on a 32-bit screen, RGB 5-6-5 on a
 * 16-bit one.  UnpackColor turns such a value back into 0..255 channels (always 0). */
unsigned int PackColor(int r, int g, int b);
int UnpackColor(unsigned int colour, int* r, int* g, int* b);
/* The low byte of each argument. */
ColorU8 MakeColorU8(int r, int g, int b, int a);

/* ------------------------------------------------------------------ graphics
 *
 * A graphic is a picture held in one or more power-of-two textures: an image larger than the
 * device's textures is divided over several.  Graphics loaded from files are loaded again by
 * themselves after the device was lost and rebuilt. */

/* Loads an image file (through the stream table: archives included; BMP, JPEG, PNG, TGA, DDS or
 * raw "BGRA", with its "_a" alpha image when there is one) into a graphic.  Pure black pixels of
 * an image without alpha become transparent.  flag is not used (pass 0).  Returns a graphic
 * handle, or -1 (logged; nothing is left behind).  With SetUseAsyncLoading on, the handle comes
 * back at once and the file is read and decoded on a loading worker (a file named as a movie,
 * .ogv, .avi, .mpg, .wmv, .mp4 and the like, is still loaded at once); a file that then fails
 * to load, or turns out to be no image, releases the handle.  Main thread only. */
int LoadGraphicFile(const char* fileName, int flag);

/* The size of a graphic, or of the screen for TARGET_BACK_BUFFER and TARGET_FRONT_BUFFER.  0, or
 * -1 for an invalid handle or a graphic still loading (it does not wait). */
int QueryGraphicSize(int handle, int* width, int* height);

/* The size of the texture that holds the graphic (its first texture when it is divided): vertex
 * texture coordinates are fractions of this size.  0, or -1 for an invalid handle or a graphic
 * still loading. */
int QueryGraphicTextureSize(int handle, int* width, int* height);

/* Releases a graphic; unused is ignored (pass 0).  A graphic that is the draw target hands the
 * target back to TARGET_FRONT_BUFFER.  0, or -1 for an invalid handle.  Main thread only. */
int FreeGraphic(int handle, int unused);

/* flag 1: the graphic is deleted, instead of loaded again, when the device is lost and rebuilt.
 * 0, or -1 for an invalid handle. */
int SetDeleteOnDeviceLoss(int handle, int flag);

/* ------------------------------------------------------------------ 2D drawing
 *
 * Graphics drawn on the current draw target in screen pixels, clipped to the draw area, with the
 * draw settings in force (bright, blend mode and parameter, alpha test, filtering).  Quads of one
 * graphic with unchanged settings are collected and drawn together.  transparent 1 honours the
 * graphic's transparency (colour key or alpha channel).  Each returns 0 (also when nothing of the
 * picture lies in the draw area, or the draw area is empty, or the graphic is still loading: then
 * nothing reaches the device), or -1 for an invalid handle or without a Direct3D device.  Main
 * thread only. */

/* The graphic unscaled with its top-left corner on (x, y). */
int DrawGraphic(int x, int y, int graphic, int transparent);
/* The graphic stretched so that its top-left corner lands on (x1, y1) and its bottom-right on
 * (x2, y2); reversed corners mirror it.  -1 when x1 == x2 or y1 == y2. */
int DrawGraphicScaled(int x1, int y1, int x2, int y2, int graphic, int transparent);
/* The graphic mirrored left to right, its bounding box's top-left on (x, y). */
int DrawGraphicMirrored(int x, int y, int graphic, int transparent);
/* The width x height rectangle of the graphic from (sx, sy) at (x, y) (mirror 1: mirrored left
 * to right), nothing else of it.  -1 when width or height is 0 or less. */
int DrawRectGraphic(int x, int y, int sx, int sy, int width, int height, int graphic,
                    int transparent, int mirror);
/* The rectangle stretched onto (x1, y1)-(x2, y2).  -1 when width or height is 0 or less. */
int DrawRectGraphicScaled(float x1, float y1, float x2, float y2, int sx, int sy, int width,
                          int height, int graphic, int transparent);
/* The graphic mapped onto four corners: its top-left, top-right, bottom-right and bottom-left
 * on screen.  A shape that is not a parallelogram is drawn as a bilinear warp (an 8 x 8 grid). */
int DrawGraphicQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                    float y4, int graphic, int transparent);
/* A graphic that shows the width x height rectangle of source from (sx, sy) (cut to what the
 * source has) and shares its textures; release it with FreeGraphic.  A graphic handle, or -1
 * when the source is invalid or (sx, sy) lies outside it.  Main thread only. */
int MakeSubGraphic(int sx, int sy, int width, int height, int source);

/* ------------------------------------------------------------------ fonts and text
 *
 * Text is drawn from bitmaps of single characters that the system's fonts render once into a
 * font's glyph cache (a texture), replaced oldest first when it is full.  Strings are bytes of
 * the system's code page (Shift-JIS on a Japanese system): a lead byte and the next byte form
 * one character.  Fonts are font handles (at most 40); DEFAULT_FONT stands for the library's
 * default font (16 pixels, thickness 6, FONT_NORMAL, "ＭＳ ゴシック"), made again whenever its
 * settings change.  Colours are PackColor values.  Main thread only. */

#define DEFAULT_FONT (-2)
#define FONT_NORMAL 0
#define FONT_EDGE 1
#define FONT_ANTIALIAS 2
#define FONT_ANTIALIAS_EDGE 3
#define FONT_ANTIALIAS_4X4 18
#define FONT_ANTIALIAS_4X4_EDGE 19
#define FONT_ANTIALIAS_8X8 34
#define FONT_ANTIALIAS_8X8_EDGE 35
/* The bytes a face name may take, terminator included (QueryFontInfo's face buffer). */
#define FONT_FACE_NAME_SIZE 128

/* A font of the face (null or "": the default face; a face the system does not have for the
 * character set is asked for in the default character set), size (pixel height of the
 * characters without leading; -1: 16), thickness (0..9; -1: 6), type (FONT_...; -1:
 * FONT_NORMAL; an edge size above 1 adds the edge), character set (0 default, 1 Shift-JIS,
 * 2 Hangeul, 3 Big5, 4 GB2312; -1: the system's), edge size (-1: 1), italic (0/1).  reuseHandle:
 * -1, or a font handle value to make it under again (the font there is deleted first).  A font
 * handle, or -1 (logged: the fonts' limit, no usable face, a size outside 1..1024). */
int CreateFontToHandle(const char* face, int size, int thickness, int type, int charSet,
                       int edgeSize, int italic, int reuseHandle);
/* Deletes a font.  0, or -1 for a value that is not a font handle. */
int DeleteFontToHandle(int font);
/* The default font's type (-1: FONT_NORMAL); may be called before InitLibrary.  0. */
int SetDefaultFontStyle(int type);
/* Every default-font setting at once (-1 or null: the default of each).  0. */
int SetDefaultFont(const char* face, int size, int thickness, int type, int charSet,
                   int edgeSize, int italic);
/* Extra pixels after every character of the default font.  0. */
int SetDefaultFontSpacing(int pixels);
/* Extra pixels after every character of a font: 0, or -1.  GetFontSpacing: the spacing, or
 * -1. */
int SetFontSpacing(int spacing, int font);
int GetFontSpacing(int font);
/* The size the font was made with, or -1. */
int GetFontSize(int font);
/* The font's settings as made (face "" for the default face; face holds FONT_FACE_NAME_SIZE
 * bytes); every output may be null.  0, or -1. */
int QueryFontInfo(int font, char* face, int* size, int* thickness, int* type, int* charSet,
                  int* edgeSize, int* italic);
/* 1 for a live font handle, else 0. */
int IsFontHandle(int value);
/* *flag becomes 0 now and 1 when the font is deleted (null: no flag).  0, or -1. */
int SetFontDeletedFlag(int font, int* flag);

/* Draws the string with its top-left at (x, y) in the colour, with the font (or DEFAULT_FONT);
 * edged fonts outline each character in edgeColour.  Characters advance by their own width plus
 * the font's spacing.  0 (also for a null or empty string or an empty draw area), or -1 for an
 * invalid font or a character that could not be rendered (logged; what came before is drawn). */
int DrawStringWithFont(int x, int y, const char* text, unsigned int colour, int font,
                       unsigned int edgeColour);
/* DrawStringWithFont with the default font. */
int DrawTextLine(int x, int y, const char* text, unsigned int colour, unsigned int edgeColour);
/* Formats as printf does into a buffer of 2048 bytes and draws the result with the default font
 * and edge colour 0; longer output is cut to 2047 bytes (never inside a double-byte
 * character).  As DrawStringWithFont. */
int DrawTextFormat(int x, int y, unsigned int colour, const char* format, ...);

/* ------------------------------------------------------------------ movies
 *
 * LoadGraphicFile of a movie file gives a movie graphic: a graphic of the movie's size (opaque:
 * its black is no colour key) that shows the movie's current frame and is drawn like any other.
 * Ogg Theora files (with or without a Vorbis sound track) are decoded by the library itself,
 * straight from archives too; other files are played by the system (DirectShow), those inside
 * archives through a temporary copy that is deleted when the graphic is freed.  Every draw of a
 * movie graphic first brings it to the frame its clock says: the sound track's position while
 * the track plays, else the time since it was played.  A movie opens paused on its first frame;
 * it pauses while the window is inactive and goes on when it is active again; a movie that ends
 * without looping stops on its last frame (a Theora movie once its sound track has ended too).
 * FreeGraphic releases the movie.  A file that is no movie the library can play gives -1 and a
 * line in the log.  Each function below returns -1 for a handle that is not a movie graphic.
 * Main thread only. */

/* Plays a movie graphic.  playType: 0 or 1 once in the background (movies never hold the
 * caller), 3 looping.  A movie that is playing goes on untouched.  0, or -1 (also for another
 * playType). */
int PlayMovieGraphic(int graphic, int playType);
/* Pauses it where it is.  0, or -1. */
int PauseMovieGraphic(int graphic);
/* Moves it to a time in milliseconds (past the end: its last frame); the sound track follows.
 * 0, or -1. */
int SeekMovieGraphic(int graphic, int milliseconds);
/* The time of the frame it shows, and its length, in milliseconds; or -1. */
int GetMovieGraphicTime(int graphic);
int GetMovieGraphicLength(int graphic);
/* 1 while it plays, 0 when paused or ended, -1 for a handle that is no movie graphic. */
int IsMovieGraphicPlaying(int graphic);

/* ------------------------------------------------------------------ camera and 3D transforms
 *
 * Row vectors and a left-handed space (see the math functions above).  Choosing a draw target
 * places the camera so that a point (x, y, 0) is drawn at pixel (x, height - y) of the target:
 * at (w / 2, h / 2, -d) looking along +z, d = (h / 2) / tan(30 degrees), a 60 degree vertical
 * field of view, clip planes d / 10 and d + 20000.  Main thread only. */

/* The camera at eye looking at target, its up vector derived from world +y (eye - target must
 * not be vertical).  0. */
int PlaceCameraLookAt(Vec3 eye, Vec3 target);
/* The same with up as the hint for the camera's up direction.  0. */
int PlaceCameraLookAtUp(Vec3 eye, Vec3 target, Vec3 up);
/* Near and far clip distances; a pair that cannot make a projection leaves the previous one.  0. */
int SetCameraClipPlanes(float zNear, float zFar);
/* Vertical field of view in radians (back to the camera's own projection).  0. */
int SetCameraFieldOfView(float fov);
/* A projection matrix of the program's own, used as it is until SetCameraFieldOfView.  0. */
int SetProjectionMatrix(const Mat4* m);
/* Multiplies the target's height / width ratio of the projection.  0. */
int SetCameraAspectScale(float scale);
/* Where on the target (pixels) the camera's optical axis meets it.  0. */
int SetCameraScreenCenter(float x, float y);
/* The world matrix applied to the 3D drawing that follows.  0.  In C++ it has C++ linkage, as
 * an overload beside the C function of the same name in Windows' GDI (wingdi.h). */
#ifdef __cplusplus
}
int SetWorldTransform(const Mat4* m);
extern "C" {
#else
int SetWorldTransform(const Mat4* m);
#endif
/* A screen point (x, y in pixels, z 0 at the near plane to 1 at the far plane) in the
 * coordinates of the current world matrix. */
Vec3 ScreenToWorld(Vec3 screen);

/* Lights shine on 3D drawing.  A default light shines along (1, -1, 1) from the start.
 * CreateDirectionalLight returns a light handle, or -1; DeleteLight 0, or -1 for an invalid
 * handle; DeleteAllLights deletes all but the default light (0).  SetUseLighting(0) switches
 * lighting off for every draw (0). */
int CreateDirectionalLight(Vec3 direction);
int DeleteLight(int handle);
int DeleteAllLights(void);
int SetUseLighting(int flag);

/* ------------------------------------------------------------------ 3D meshes
 *
 * Vertex and index buffers keep a copy of their contents in main memory, so they draw again
 * after the device was lost and rebuilt without being filled again. */

/* The vertex of 3D drawing (48 bytes).  u, v are fractions of the graphic's texture
 * (QueryGraphicTextureSize), which can be larger than the graphic. */
typedef struct Vertex3D {
    Vec3 pos;
    Vec3 norm;
    ColorU8 dif;  /* diffuse colour */
    ColorU8 spc;  /* specular colour */
    float u, v;
    float su, sv; /* a second pair of texture coordinates */
} Vertex3D;

/* The vertex of VERTEX_TYPE_SHADER buffers (88 bytes), for drawing with a program's own vertex
 * shader: a second position, a tangent and a binormal beside the fields of Vertex3D. */
typedef struct Vertex3DShader {
    Vec3 pos;
    float spos[4];  /* a second position */
    Vec3 norm;
    Vec3 tan;       /* tangent */
    Vec3 binorm;    /* binormal */
    ColorU8 dif;
    ColorU8 spc;
    float u, v;
    float su, sv;
} Vertex3DShader;

#define VERTEX_TYPE_STANDARD 0 /* Vertex3D */
#define VERTEX_TYPE_SHADER 1   /* for programs' own vertex shaders; needs shader support */
#define INDEX_TYPE_16 0
#define INDEX_TYPE_32 1

/* Primitive types of DrawIndexedPrimitive3D. */
#define PRIMITIVE_POINT_LIST 1
#define PRIMITIVE_LINE_LIST 2
#define PRIMITIVE_LINE_STRIP 3
#define PRIMITIVE_TRIANGLE_LIST 4
#define PRIMITIVE_TRIANGLE_STRIP 5
#define PRIMITIVE_TRIANGLE_FAN 6

/* A buffer of count vertices of the type (contents undefined until filled) -> handle, or -1. */
int MakeVertexBuffer(int count, int vertexType);
/* A buffer of count indices of the type -> handle, or -1. */
int MakeIndexBuffer(int count, int indexType);
/* Copies count vertices (indices) from source to the buffer from element start on.  0, or -1
 * when the range does not lie inside the buffer (nothing is copied).  Main thread only. */
int FillVertexBuffer(int start, const void* source, int count, int handle);
int FillIndexBuffer(int start, const void* source, int count, int handle);
/* Releases a vertex buffer, or an index buffer (either function takes either).  0, or -1. */
int FreeVertexBuffer(int handle);
int FreeIndexBuffer(int handle);

/* Draws the index buffer's triangles (a count that is no multiple of three leaves the rest out)
 * with the world matrix, camera, lights and draw settings in force, textured with the graphic
 * (NO_GRAPHIC: untextured).  transparent 1 honours the graphic's transparency.  0 (also for a
 * graphic still loading: nothing is drawn), or -1 for an invalid handle or without a device.
 * Main thread only. */
int DrawIndexedPolygons3D(int vertexBuffer, int indexBuffer, int graphic, int transparent);
/* The same with any primitive type (PRIMITIVE_...).  -1 for another type. */
int DrawIndexedPrimitive3D(int vertexBuffer, int indexBuffer, int primitiveType, int graphic,
                           int transparent);


/* ------------------------------------------------------------------ shaders
 *
 * With programmable shaders (the start-up log says "プログラマブルシェーダーを使用します") the
 * library draws through shaders of its own.  Shader handles select which vertex and pixel shader
 * drawing with shaders uses, and SetShaderTexture the graphics its sampler stages read. */

/* Selects the vertex (pixel) shader that drawing with shaders uses; 0 or less selects none.
 * 0, or -1 when the handle is not a live vertex (pixel) shader (the selection stays).  Main
 * thread only. */
int SelectVertexShader(int handle);
int SelectPixelShader(int handle);
/* Sets the graphic sampler stage (0..15) reads when drawing with shaders; -1 clears the stage.
 * 0, or -1 for a stage outside 0..15 or a handle that is not a live graphic (the stage keeps its
 * graphic).  Main thread only. */
int SetShaderTexture(int stage, int graphic);

/* ------------------------------------------------------------------ graphic filters
 *
 * FilterGraphic changes a graphic's pixels in place.  With programmable shaders it draws on the
 * device; without them it reads the pixels back and works in software, with the same picture.
 * Its parameters follow the type:
 *   FILTER_MONO          Cb, Cr (-255..255): a monochrome picture tinted by the two colour
 *                        differences
 *   FILTER_GAUSS         pixel width (8, 16 or 32; others are rounded up to one of them),
 *                        strength (100 = 1.0): a Gaussian blur
 *   FILTER_DOWN_SCALE    divisor (2, 4 or 8, rounded up): the graphic is reduced into its
 *                        top-left part, the rest is left alone
 *   FILTER_BRIGHT_CLIP   compare (FILTER_COMPARE_LESS or _GREATER), level (0..255), fill flag,
 *                        fill colour (PackColor), fill alpha: pixels darker (brighter) than the
 *                        level are filled, or with fill 0 left out
 *   FILTER_HSB           hue type (0 shift, 1 set), hue (degrees), saturation and brightness
 *                        (-255..255)
 *   FILTER_INVERT        none
 *   FILTER_LEVEL         min, max (0..255), gamma (100 = 1.0), output min, output max
 *   FILTER_TWO_COLOR     threshold (0..255), low colour, low alpha, high colour, high alpha
 *   FILTER_GRADIENT_MAP  gradient graphic (its first row maps dark to bright), reverse flag
 *   FILTER_PREMUL_ALPHA  none: colours multiplied by their alpha
 *   FILTER_INTERP_ALPHA  none: the inverse of FILTER_PREMUL_ALPHA */
#define FILTER_MONO 0
#define FILTER_GAUSS 1
#define FILTER_DOWN_SCALE 2
#define FILTER_BRIGHT_CLIP 3
#define FILTER_HSB 4
#define FILTER_INVERT 5
#define FILTER_LEVEL 6
#define FILTER_TWO_COLOR 7
#define FILTER_GRADIENT_MAP 8
#define FILTER_PREMUL_ALPHA 9
#define FILTER_INTERP_ALPHA 10
#define FILTER_COMPARE_LESS 2
#define FILTER_COMPARE_GREATER 5

/* Applies the filter of the type to the whole graphic, with the type's parameters after it.
 * 0 (also when nothing is left to do); -1 for an invalid handle, an unknown type, a bad
 * parameter or a failed pass (logged; the draw settings are as they were).  Main thread only. */
int FilterGraphic(int graphic, int type, ...);

#ifdef __cplusplus
}
#endif

#endif /* KELVRA_H */
