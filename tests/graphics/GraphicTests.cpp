// Graphic handles over the null device: loading from files, memory and archives, texture sizes,
// division and formats, the edge repeat, colour-key transparency, load failures, the transfer
// caches' purge, and what a device rebuild does to graphics.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "DrawingSupport.h"
#include "Host/KvDeviceNull.h"
#include "Host/KvPlatformHost.h"
#include "KvBaseImage.h"
#include "KvDeviceState.h"
#include "KvFile.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvHandle.h"
#include "KvMemory.h"
#include "KvPack.h"
#include "TestSupport.h"
#include "files/FilesSupport.h"

using namespace Kelvra;
using namespace KvDrawTest;

namespace {

// The texture's pixels as 0xAARRGGBB (the texture must be A8R8G8B8 or X8R8G8B8).
struct TexturePixels {
    std::vector<uint32_t> argb;
    int width = 0;
    uint32_t At(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
};

TexturePixels ReadTexture(const TexturePiece& piece) {
    TexturePixels out;
    DevLockedRect locked;
    if (DevFailed(TextureLockRect(piece.texture, 0, &locked, nullptr, LockReadOnly))) return out;
    out.width = piece.textureWidth;
    out.argb.resize(static_cast<size_t>(piece.textureWidth) * piece.textureHeight);
    for (int y = 0; y < piece.textureHeight; ++y) {
        memcpy(&out.argb[static_cast<size_t>(y) * piece.textureWidth],
               static_cast<const unsigned char*>(locked.bits) + static_cast<ptrdiff_t>(y) * locked.pitch,
               static_cast<size_t>(piece.textureWidth) * 4);
    }
    TextureUnlockRect(piece.texture, 0);
    return out;
}

int LiveGraphics() { return GetHandleTable(KindGraphic)->liveCount; }

}  // namespace

TEST(TextureDivisionTest, SizesFollowTheDivisionRule) {
    struct Case {
        int size;
        std::vector<int> textures;
    };
    const Case cases[] = {
        {800, {1024}},           {3, {4}},
        {1, {1}},                {100, {128}},
        {60, {64}},              {2048, {2048}},
        {2100, {2048, 32, 16, 4}}, {2500, {2048, 512}},
        {3000, {2048, 1024}},    {4096, {2048, 2048}},
        {6000, {2048, 2048, 2048}},
    };
    for (const Case& c : cases) {
        int out[64];
        const int n = DivideTextureSize(2048, c.size, 1, out, 64);
        EXPECT_EQ(std::vector<int>(out, out + n), c.textures) << c.size;
    }
    int out[8];
    ASSERT_EQ(DivideTextureSize(64, 100, 1, out, 8), 3);
    EXPECT_EQ(out[0] + out[1] + out[2], 100);
    EXPECT_EQ(DivideTextureSize(2048, 100, 0, out, 8), 1);
    EXPECT_EQ(out[0], 100) << "without a need for powers of two a size that fits is kept";
}

// A 100 x 60 picture without alpha: one 128 x 64 texture in the 32-bit alpha-test format (pure
// black becomes transparent), its last column and row repeated once beyond the picture.
TEST_F(DrawingTest, ImageFillsItsPowerOfTwoTextureWithTheEdgeRepeated) {
    ASSERT_EQ(Start(), 0);
    std::vector<uint32_t> pixels = Pattern(100, 60);
    pixels[0] = 0xFF000000u;  // pure black
    ASSERT_TRUE(WriteTga("picture.tga", 100, 60, pixels, false));
    const int graphic = LoadGraphicFile("picture.tga", 0);
    ASSERT_GE(graphic, 0);
    int w = 0, h = 0;
    ASSERT_EQ(QueryGraphicSize(graphic, &w, &h), 0);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 60);
    ASSERT_EQ(QueryGraphicTextureSize(graphic, &w, &h), 0);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 64);
    ASSERT_EQ(QueryGraphicSize(TARGET_BACK_BUFFER, &w, &h), 0);
    EXPECT_EQ(w, 800);

    const GraphicRecord* g = GetGraphic(graphic);
    ASSERT_EQ(g->set->pieceCount, 1);
    EXPECT_EQ(g->set->format, FmtA8R8G8B8);
    EXPECT_EQ(g->set->formatIndex, TexAlphaTest32);
    EXPECT_EQ(GraphicTransparencyFlags(g), static_cast<uint32_t>(DrawColourKey));
    EXPECT_FLOAT_EQ(g->pieces[0].uv[3][0], 100.0f / 128.0f);
    EXPECT_FLOAT_EQ(g->pieces[0].uv[3][1], 60.0f / 64.0f);
    const TexturePixels t = ReadTexture(g->set->pieces[0]);
    ASSERT_EQ(t.width, 128);
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 100; ++x) {
            const uint32_t want = (x == 0 && y == 0) ? 0x00000000u : pixels[y * 100 + x];
            ASSERT_EQ(t.At(x, y), want) << x << "," << y;
        }
        EXPECT_EQ(t.At(100, y), t.At(99, y)) << "row " << y;
    }
    for (int x = 0; x <= 100; ++x) EXPECT_EQ(t.At(x, 60), t.At(x, 59)) << "column " << x;
}

// A graphic larger than the maximum texture size is divided; each piece holds its part.
TEST_F(DrawingTest, LargeImageIsDividedOverSeveralTextures) {
    ASSERT_EQ(Start(), 0);
    GraphicCreateDefaults()->maxTextureSize = 64;
    const std::vector<uint32_t> pixels = Pattern(100, 60);
    ASSERT_TRUE(WriteTga("wide.tga", 100, 60, pixels, true));
    const int graphic = LoadGraphicFile("wide.tga", 0);
    GraphicCreateDefaults()->maxTextureSize = 0;
    ASSERT_GE(graphic, 0);
    const GraphicRecord* g = GetGraphic(graphic);
    ASSERT_EQ(g->set->pieceCount, 3);
    ASSERT_EQ(g->drawPieceCount, 3);
    int w = 0, h = 0;
    ASSERT_EQ(QueryGraphicTextureSize(graphic, &w, &h), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
    int covered = 0;
    for (int i = 0; i < g->drawPieceCount; ++i) {
        const DrawPiece& d = g->pieces[i];
        EXPECT_LE(d.piece->textureWidth, 64);
        EXPECT_EQ(d.corners[0][0], static_cast<float>(d.x));
        EXPECT_EQ(d.corners[3][0], static_cast<float>(d.x + d.width));
        const TexturePixels t = ReadTexture(*d.piece);
        for (int y = 0; y < d.height; ++y) {
            for (int x = 0; x < d.width; ++x) {
                ASSERT_EQ(t.At(x, y), pixels[(d.y + y) * 100 + d.x + x]) << "piece " << i;
            }
        }
        covered += d.width * d.height;
    }
    EXPECT_EQ(covered, 100 * 60) << "the pieces hold the whole picture";
}

// A device that takes square textures only cuts an oblong texture into squares.
TEST_F(DrawingTest, SquareOnlyDeviceCutsOblongTexturesIntoSquares) {
    NullDeviceSetup()->caps.textureCaps |= kTextureCapsSquareOnly;
    ASSERT_EQ(Start(), 0);
    const std::vector<uint32_t> pixels = Pattern(100, 60);
    ASSERT_TRUE(WriteTga("oblong.tga", 100, 60, pixels, true));
    const int graphic = LoadGraphicFile("oblong.tga", 0);
    ASSERT_GE(graphic, 0);
    const GraphicRecord* g = GetGraphic(graphic);
    ASSERT_EQ(g->set->pieceCount, 2);
    for (int i = 0; i < 2; ++i) {
        const TexturePiece& p = g->set->pieces[i];
        EXPECT_EQ(p.textureWidth, 64);
        EXPECT_EQ(p.textureHeight, 64);
        EXPECT_EQ(p.x, i * 64);
        const TexturePixels t = ReadTexture(p);
        EXPECT_EQ(t.At(3, 5), pixels[5 * 100 + p.x + 3]);
    }
    EXPECT_EQ(g->set->pieces[1].width, 36);
}

// A real PNG (a palette image) reads the same from its file, from memory and out of an archive,
// and its texture holds the decoder's pixels.
TEST_F(DrawingTest, PngLoadsFromAFileFromMemoryAndFromAnArchive) {
    ASSERT_EQ(Start(), 0);
    const FilesTest::Bytes png = FilesTest::ReadFileBytes("A.PNG");
    ASSERT_FALSE(png.empty());
    FilesTest::MakeFolder("PACK\\IMG");
    FilesTest::WriteFileBytes("PACK\\IMG\\B.PNG", png);
    KvPack::PackOptions options;
    std::string error;
    ASSERT_EQ(KvPack::PackFolder("PACK", "PACK.KVA", options, &error), 0) << error;
    FilesTest::RemoveTree("PACK");

    const int soft = LoadSoftImageFile("A.PNG");
    ASSERT_GE(soft, 0);
    const int fromFile = LoadGraphicFile("A.PNG", 0);
    const int fromArchive = LoadGraphicFile("PACK\\IMG\\B.PNG", 0);
    const int fromMemory = LoadGraphicMemory(png.data(), png.size(), nullptr, 0);
    for (int graphic : {fromFile, fromArchive, fromMemory}) {
        ASSERT_GE(graphic, 0);
        const GraphicRecord* g = GetGraphic(graphic);
        EXPECT_EQ(g->width, 24);
        EXPECT_EQ(g->height, 16);
        const TexturePixels t = ReadTexture(g->set->pieces[0]);
        ASSERT_EQ(t.width, 32);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 24; ++x) {
                int r, gr, b, a = 255;
                ASSERT_EQ(ReadSoftImagePixel(soft, x, y, &r, &gr, &b, &a), 0);
                const uint32_t rgb = (static_cast<uint32_t>(r) << 16) | (gr << 8) | b;
                if (rgb == 0) continue;  // black is the colour key
                ASSERT_EQ(t.At(x, y) & 0x00FFFFFFu, rgb) << x << "," << y;
                ASSERT_EQ(t.At(x, y) >> 24, 255u);
            }
        }
    }
    FreeSoftImage(soft);
}

// A picture with alpha becomes an A8R8G8B8 texture of its own size; an alpha image beside a
// picture lends its red channel as alpha, so black pixels keep the alpha image's value.
TEST_F(DrawingTest, AlphaComesFromTheImageOrItsAlphaFile) {
    ASSERT_EQ(Start(), 0);
    std::vector<uint32_t> pixels = Pattern(32, 32);
    for (uint32_t& p : pixels) p = (p & 0x00FFFFFFu) | 0x40000000u;
    ASSERT_TRUE(WriteTga("alpha.tga", 32, 32, pixels, true));
    const int withAlpha = LoadGraphicFile("alpha.tga", 0);
    ASSERT_GE(withAlpha, 0);
    const GraphicRecord* g = GetGraphic(withAlpha);
    EXPECT_EQ(g->set->format, FmtA8R8G8B8);
    EXPECT_EQ(g->set->formatIndex, TexAlpha32);
    EXPECT_EQ(g->set->pieces[0].textureWidth, 32);
    EXPECT_EQ(GraphicTransparencyFlags(g), static_cast<uint32_t>(DrawTextureAlpha));
    EXPECT_EQ(ReadTexture(g->set->pieces[0]).At(5, 5), pixels[5 * 32 + 5]);

    std::vector<uint32_t> colour(16 * 16, 0xFF000000u);  // all black
    std::vector<uint32_t> alpha(16 * 16, 0xFF909090u);
    ASSERT_TRUE(WriteTga("keyed.tga", 16, 16, colour, false));
    ASSERT_TRUE(WriteTga("keyed_a.tga", 16, 16, alpha, false));
    const int keyed = LoadGraphicFile("keyed.tga", 0);
    ASSERT_GE(keyed, 0);
    EXPECT_EQ(ReadTexture(GetGraphic(keyed)->set->pieces[0]).At(3, 3), 0x90000000u);
}

// A file that is no image, a missing file and an image of no size: -1, the line, and nothing
// left behind.
TEST_F(DrawingTest, FailedLoadsLeaveNoHandleAndNoMemory) {
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WriteBytes("notes.txt", "these are not the pixels you are looking for\n"));
    std::string zero(18, '\0');
    zero[2] = 2;
    zero[16] = 24;  // a true-colour TGA of 0 x 0 pixels
    ASSERT_TRUE(WriteBytes("empty.tga", zero));
    const int graphics = LiveGraphics();
    const int blocks = AllocLiveCount();
    EXPECT_EQ(LoadGraphicFile("notes.txt", 0), -1);
    EXPECT_TRUE(KvTest::LogContains("右記のグラフィックファイルのロードに失敗しました：notes.txt"));
    EXPECT_EQ(LoadGraphicFile("missing.png", 0), -1);
    char full[kMaxPath];
    ASSERT_EQ(MakeFullPath("missing.png", full, nullptr), 0);
    EXPECT_TRUE(KvTest::LogContains(std::string("画像ファイル ") + full + " がありません"));
    EXPECT_EQ(LoadGraphicFile("empty.tga", 0), -1);
    EXPECT_TRUE(KvTest::LogContains("右記のグラフィックファイルのロードに失敗しました：empty.tga"));
    EXPECT_EQ(LoadGraphicMemory("xx", 2, nullptr, 0), -1);
    EXPECT_EQ(LoadGraphicFile(nullptr, 0), -1);
    EXPECT_EQ(LiveGraphics(), graphics);
    EXPECT_EQ(AllocLiveCount(), blocks);
    EXPECT_EQ(FreeGraphic(0x04000000, 0), -1);
    EXPECT_EQ(QueryGraphicSize(-1, nullptr, nullptr), -1);
}

// A transfer texture free for 1999 ms survives a purge; at 2000 ms the next pump releases it.
TEST_F(DrawingTest, TransferTexturesArePurgedAfterTwoSeconds) {
    ASSERT_EQ(Start(), 0);
    ASSERT_NE(HasDirect3DDeviceEx(), 0) << "the default pool (and its transfers) on a 9Ex device";
    HostFreezeTickClock(1);
    ASSERT_TRUE(WriteTga("small.tga", 8, 8, Pattern(8, 8), true));
    const int graphic = LoadGraphicFile("small.tga", 0);
    ASSERT_GE(graphic, 0);
    EXPECT_EQ(GetGraphic(graphic)->set->spec.managed, 0);
    EXPECT_EQ(TransferCacheCount(0), 1);
    HostSetTickOffset(1999);
    EXPECT_EQ(PurgeTransferCaches(), 0);
    EXPECT_EQ(TransferCacheCount(0), 1);
    // The same description reuses the free entry.
    const int second = LoadGraphicFile("small.tga", 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(TransferCacheCount(0), 1);
    HostSetTickOffset(1999 + 1999);
    PumpMessages();
    EXPECT_EQ(TransferCacheCount(0), 1);
    HostSetTickOffset(1999 + 2000);
    PumpMessages();
    EXPECT_EQ(TransferCacheCount(0), 0);
}

// A device rebuild: graphics loaded from files show their pixels again, a graphic marked to be
// deleted on a device loss is gone with its deleted flag raised, and the flag of another one
// goes up when the graphics end.
TEST_F(DrawingTest, DeviceRebuildRestoresFileGraphicsAndDeletesMarkedOnes) {
    ASSERT_EQ(Start(), 0);
    const std::vector<uint32_t> pixels = Pattern(40, 30);
    ASSERT_TRUE(WriteTga("kept.tga", 40, 30, pixels, true));
    const int kept = LoadGraphicFile("kept.tga", 0);
    const int marked = LoadGraphicFile("kept.tga", 0);
    ASSERT_GE(kept, 0);
    ASSERT_GE(marked, 0);
    int keptDeleted = -1, markedDeleted = -1;
    ASSERT_EQ(SetGraphicDeletedFlag(kept, &keptDeleted), 0);
    ASSERT_EQ(SetGraphicDeletedFlag(marked, &markedDeleted), 0);
    EXPECT_EQ(keptDeleted, 0);
    ASSERT_EQ(SetDeleteOnDeviceLoss(marked, 1), 0);
    EXPECT_EQ(SetDeleteOnDeviceLoss(0x04000000, 1), -1);

    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    EXPECT_EQ(GetGraphic(kept)->set->pieces[0].texture, nullptr);
    ASSERT_EQ(RecoverLostDevice(), 0);
    EXPECT_EQ(GetGraphic(marked), nullptr);
    EXPECT_EQ(markedDeleted, 1);
    EXPECT_EQ(keptDeleted, 0);
    const GraphicRecord* g = GetGraphic(kept);
    ASSERT_NE(g, nullptr);
    const TexturePixels t = ReadTexture(g->set->pieces[0]);
    ASSERT_EQ(t.width, 64);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) ASSERT_EQ(t.At(x, y), pixels[y * 40 + x]) << x << "," << y;
    }
    EXPECT_TRUE(KvTest::LogContains("グラフィックの復帰が完了しました"));
    ASSERT_EQ(EndLibrary(), 0);
    EXPECT_EQ(keptDeleted, 1) << "the end of the graphics deletes every graphic";
}

// Without a device a graphic is a software image and the screen is cleared in software.
TEST_F(DrawingTest, WithoutADeviceGraphicsAreSoftwareImages) {
    NullDeviceSetup()->libraryMissing = 1;
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(IsDirect3DInUse(), 0);
    const std::vector<uint32_t> pixels = Pattern(20, 10);
    ASSERT_TRUE(WriteTga("soft.tga", 20, 10, pixels, true));
    const int graphic = LoadGraphicFile("soft.tga", 0);
    ASSERT_GE(graphic, 0);
    int w = 0, h = 0;
    ASSERT_EQ(QueryGraphicTextureSize(graphic, &w, &h), 0);
    EXPECT_EQ(w, 20) << "no texture: the graphic's own size";
    const GraphicRecord* g = GetGraphic(graphic);
    ASSERT_TRUE(IsMemImgValid(&g->view));
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(g->view.pixels + 3 * g->view.body->pitch + 7 * 4),
              pixels[3 * 20 + 7]);
    SetClearColor(10, 20, 30);
    ASSERT_EQ(ClearTarget(nullptr), 0);
    const MEMIMG* screen = SoftwareScreenImage();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(screen->pixels) & 0x00FFFFFFu, 0x000A141Eu);
    int vb, ib;
    MakeQuad(0, 0, 1, 1, 0, 1, 1, Vec3{0, 0, -1}, &vb, &ib);
    EXPECT_EQ(DrawIndexedPolygons3D(vb, ib, graphic, 0), -1) << "3D drawing needs a device";
}
