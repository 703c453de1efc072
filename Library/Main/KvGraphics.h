// KvGraphics.h — graphic handles and their textures.
//
// A graphic (handle kind 1) is a rectangle of a TextureSet: the textures made from one image,
// power-of-two sized and divided over several textures when the image is larger than the device
// allows.  Textures are managed by the device where it can (not on a 9Ex device); default-pool
// textures are filled through reusable system-memory transfer textures and surfaces.  A graphic
// loaded from a file keeps what it needs to load itself again after the device was rebuilt.
// Without a device the set is one software image (MEMIMG) and each graphic a view of it.
// The public operations are in Kelvra.h.  Main thread only; no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "KvBaseImage.h"
#include "KvDevice.h"
#include "KvHandle.h"
#include "KvMemImg.h"

namespace Kelvra {

// Which DeviceFormats entry a texture uses.
enum TextureFormatIndex {
    TexColour16 = 0,
    TexColour32 = 1,
    TexAlpha16 = 2,
    TexAlpha32 = 3,
    TexAlphaTest16 = 4,
    TexAlphaTest32 = 5,
    TexDxt1 = 6,  // ... TexDxt1 + 4 = DXT5
    TexDraw16 = 11,
    TexDraw32 = 12,
    TexDrawAlpha32 = 13,
    TexDrawAbgrInt16 = 14,
    TexDrawAbgrFloat16 = 15,
    TexDrawAbgrFloat32 = 16,
    TexDrawOneInt8 = 17,
    TexDrawOneInt16 = 18,
    TexDrawOneFloat16 = 19,
    TexDrawOneFloat32 = 20,
    TexDrawTwoInt8 = 21,
    TexDrawTwoInt16 = 22,
    TexDrawTwoFloat16 = 23,
    TexDrawTwoFloat32 = 24,
    TextureFormatCount = 25
};

struct TextureSpec {
    uint8_t direct3D;
    uint8_t cubeMap;
    uint8_t hasAlpha;
    uint8_t drawable;
    uint8_t software;
    uint8_t managed;
    uint8_t dxtKind;  // 0-5
    uint8_t mipLevels;
    uint8_t alphaTest;
    uint8_t floatChannels;
    uint8_t colourBits;
    uint8_t palette;
};

struct TexturePiece {
    int x, y;                  // where the piece starts in the image
    int width, height;         // the part of the image it holds
    int textureWidth, textureHeight;
    DevTexture* texture;       // or, for a cube map,
    DevCubeTexture* cubeTexture;
    DevSurface* surfaces[6];   // level 0 of each face
    DevSurface* depthSurface;  // a drawable graphic's own depth buffer
};

struct TextureSet {
    int refCount;
    int formatIndex;
    int format;                // the Direct3D format
    TextureSpec spec;
    uint32_t transparentColour;  // 0x00RRGGBB
    int width, height;
    int pieceCount;
    TexturePiece* pieces;      // in the same block as the set
    MEMIMG image;              // without a device
    int rebuilt;               // the device-rebuild pass that last made its textures
    int ownDepth;              // a drawable set with depth buffers of its own
};

struct DrawPiece {
    TexturePiece* piece;
    int x, y;                  // where the piece starts inside the graphic
    int textureX, textureY;    // where the graphic's part starts inside the texture
    int width, height;
    float corners[4][2];       // top-left, top-right, bottom-left, bottom-right, graphic-relative
    float uv[4][2];            // texel / texture size
};

struct GraphicRestoreInfo;

// Nothing in this system changes these after start-up; GraphicCreateDefaults() may be adjusted
// before loading (tests force a small maximum texture size).
struct GraphicCreateParams {
    uint32_t transparentColour;  // 0x00RRGGBB
    int transparentOn;           // keyed pixels of an image without alpha become transparent
    int colourBits;              // 0: follow the image and the screen
    int managed;
    int mipLevels;               // 0: as the image brings, else one
    int maxTextureSize;          // 0: the device's
    int keepRestoreInfo;
    int drawableDepth;           // drawable graphics get a depth buffer of their own
    int drawable;                // the drawable preset (CreateBlankGraphic)
    int hasAlpha;
    int alphaTest;
    int floatChannels;
};
GraphicCreateParams* GraphicCreateDefaults();

struct GraphicRecord {
    HandleHeader header;
    int* deletedFlag;
    int movie;  // the movie handle of a movie graphic, else -1
    GraphicRestoreInfo* restore;
    int lastTransferX, lastTransferY;
    TextureSet* set;
    int x, y;  // inside the set's image
    int width, height;
    int deleteOnDeviceLoss;
    int loadAbandoned;  // freed while its load waits for the device: the load gives up
    int drawPieceCount;
    MEMIMG view;  // without a device
    DrawPiece pieces[4];  // further ones follow (the record grows)
};

// The live graphic of a handle, or null (also while it is still loading on a worker).
GraphicRecord* GetGraphic(int handle);
// The same for a draw: a movie graphic is first brought to the frame its clock says
// (UpdateMovie).  Every draw of a graphic looks it up through this.
GraphicRecord* GetGraphicToDraw(int handle);
// What a draw returns when GetGraphic gave null: 0 (nothing drawn) for a graphic still loading,
// -1 for a handle that is no graphic.
int MissingGraphicResult(int handle);
// The first texture of a graphic (what 3D drawing binds), or null.
DevBaseTexture* GraphicFirstTexture(const GraphicRecord* graphic);
// The flags a draw of the graphic adds to PrepareDraw's word (texture alpha, colour key).
uint32_t GraphicTransparencyFlags(const GraphicRecord* graphic);

// The sizes of the textures that hold size pixels (at most maxSize each, 0: the device's),
// written to out (at most outCount); the number of textures.
int DivideTextureSize(int maxSize, int size, int needPowerOfTwo, int* out, int outCount);

// Builds the texture set, textures and draw pieces of a fresh graphic handle.  0, or -1.
int CreateGraphicTextures(const GraphicCreateParams* params, int handle, int width, int height,
                          int hasAlpha, int isPalette, int compressionKind, int mipLevels);
// The same for a cube map (cubeMap 1: six faces of width x width).
int CreateGraphicTexturesEx(const GraphicCreateParams* params, int handle, int width, int height,
                            int hasAlpha, int isPalette, int compressionKind, int mipLevels,
                            int cubeMap);
// Writes the image (and its alpha image's red channel as alpha) at (x, y) of the graphic.
int UploadImageToGraphic(BaseImage* image, BaseImage* alphaImage, int x, int y, int handle,
                         int transparentOn);
// Makes the fresh graphic handle a view of the rectangle (x, y, width x height, cut to what the
// source has) of a live source graphic, sharing its TextureSet.  0, or -1.
int AttachSubGraphic(int handle, int source, int x, int y, int width, int height);
// A graphic of the size with nothing uploaded; with params->drawable a target for SetDrawTarget.
int CreateBlankGraphic(const GraphicCreateParams* params, int width, int height, int unused);
// A graphic from an image file in memory (the alpha image too, when given).
int LoadGraphicMemory(const void* data, size_t size, const void* alphaData, size_t alphaSize);

int SetGraphicDeletedFlag(int handle, int* flag);
int RestoreAllGraphics();
// The routine the rebuilt device runs to refill the graphics (RestoreAllGraphics by default).
void SetGraphicsRestoreRoutine(int (*routine)());

// The layer above that must hear of a graphic going (the draw targets) installs this.
void SetGraphicDeleteHook(void (*hook)(int handle));

// The movie layer above (KvMovie) plays movies into graphics and installs these, so that a
// graphic reaches its movie without this layer including that one.
struct GraphicMovieHooks {
    int (*loadFile)(const char* fileName);  // a movie file as a movie graphic, or -1
    void (*update)(int movie);               // the movie's current frame into its graphic
    void (*release)(int movie);              // the movie of a graphic being deleted
};
void SetGraphicMovieHooks(const GraphicMovieHooks* hooks);

// Releases every transfer texture and surface that has been free for 2000 ms or more; -1 on
// any thread but the main thread.  The message pump runs it.
int PurgeTransferCaches();
// Transfer objects alive (in use or free), for tests.
int TransferCacheCount(int surfaces);

// Installs the layer's part in the device's life.
void RegisterGraphicsLayer();

}  // namespace Kelvra
