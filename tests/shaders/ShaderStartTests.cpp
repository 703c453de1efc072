// The shaders' start with the device, over the null device of the native build with stand-in
// archives under the real names of Library/Shaders/Shaders.list: which shaders are made from
// which file, the log lines and fall-backs to no shaders, the default constants, the rebuild
// with the device, and that nothing is left at the end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host/KvDeviceNull.h"
#include "Kelvra.h"
#include "KvGraphicsBase.h"
#include "KvShaderCode.h"
#include "ShaderStandIns.h"
#include "TestSupport.h"

using namespace Kelvra;
using KvTest::LogContains;
using KvTest::StandInName;

namespace {

// Gives "" for a null shader, because StandInName checks for null code.
std::string NameOf(const void* shader) { return StandInName(NullDeviceShaderCode(shader)); }

class ShaderStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        NullDeviceReset();
        ChangeWindowMode(1);
        SetScreenMode(800, 600, 32, 0);
        // Built again for every test, so a test may change or replace archives_ without affecting
        // the others.
        archives_ = KvTest::MakeStandInArchives();
        ASSERT_FALSE(archives_.basic.empty());
        ASSERT_FALSE(archives_.filter.empty());
        KvTest::InstallStandInArchives(&archives_);
    }
    void TearDown() override {
        EndLibrary();
        // This check runs after EndLibrary, so it covers both the library's own release and any
        // release done by the test.
        EXPECT_EQ(NullDeviceLiveObjects(), 0) << "every shader object is released at the end";
        EXPECT_TRUE(LogContains("Total size:0(0.000kb)  Alloc num:0")) << "no tracked block left";
        EXPECT_EQ(AreShaderArchivesUnpacked(), 0);
        // Uninstalled before archives_ is destroyed with the fixture.
        KvTest::InstallStandInArchives(nullptr);
        NullDeviceReset();
    }
    // Starts with stand-ins that leave these names out.
    void Omit(const std::vector<std::string>& names) {
        // This must run before InitLibrary: it replaces the vectors that the installed pointers
        // refer to and installs the new ones.
        archives_ = KvTest::MakeStandInArchives(names);
        KvTest::InstallStandInArchives(&archives_);
    }
    // Counts the non-null entries of the untextured (14) and textured (224) tables; with every
    // shader made this is 238.
    static int BuiltinCount() {
        int n = 0;
        for (int i = 0; i < kUntexturedPixelShaderCount; ++i) n += UntexturedPixelShader(i) != nullptr;
        for (int i = 0; i < kTexturedPixelShaderCount; ++i) n += TexturedPixelShader(i) != nullptr;
        return n;
    }
    KvTest::StandInArchives archives_;
};

TEST_F(ShaderStartTest, EveryShaderIsMadeFromItsOwnFile) {
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(AreShadersInUse(), 1);
    EXPECT_TRUE(LogContains("プログラマブルシェーダーを使用します"));
    EXPECT_EQ(NameOf(DefaultVertexShader(3)), "vs_default_30.vso");
    EXPECT_EQ(NameOf(DefaultPixelShader(3)), "ps_default_30.pso");
    EXPECT_EQ(NameOf(DefaultVertexShader(2)), "vs_default_20.vso");
    EXPECT_EQ(NameOf(DefaultPixelShader(2)), "ps_default_20.pso");
    EXPECT_EQ(NameOf(MaskBlendPixelShader()), "ps_mask_blend.pso");
    char name[96];
    for (int r = 0; r < 7; ++r) {
        for (int a = 0; a < 2; ++a) {
            snprintf(name, sizeof(name), "ps_nonetex_type%d_ach%d.pso", r, a);
            // Untextured index is 2*type+ach; for example type3 ach1 is index 7.
            EXPECT_EQ(NameOf(UntexturedPixelShader(2 * r + a)), name);
        }
    }
    for (int b = 0; b < 4; ++b) {
        for (int r = 0; r < 7; ++r) {
            for (int i = 0; i < 8; ++i) {
                snprintf(name, sizeof(name), "ps_blend%d_type%d_igcolor%d_igtalpha%d_ach%d.pso", b,
                         r, i >> 2, (i >> 1) & 1, i & 1);
                // Textured index is 56*blend+8*type+i, where bit 2 of i is igcolor, bit 1 is
                // igtalpha and bit 0 is ach. For example blend2 type6 igcolor1 igtalpha0 ach1 is
                // 112+48+5 = 165.
                EXPECT_EQ(NameOf(TexturedPixelShader(56 * b + 8 * r + i)), name);
            }
        }
    }
    // One vertex shader for each default pair.
    EXPECT_EQ(NullDeviceCountOf(NullOpCreateVertexShader), 2);
    // ... and the inversion filter's shader of the start-up self-test.
    EXPECT_EQ(NullDeviceCountOf(NullOpCreatePixelShader), 2 + 14 + 224 + 1 + 1);
    // The two default sets are on the device.
    const float* vs0 = NullDeviceShaderConstantF(0, 0);
    // The first argument picks the vertex (0) or pixel (1) constant set; only register 0 of each
    // is compared.
    const float* ps0 = NullDeviceShaderConstantF(1, 0);
    EXPECT_EQ(std::vector<float>(vs0, vs0 + 4), (std::vector<float>{0, 1, 0, 0}));
    EXPECT_EQ(std::vector<float>(ps0, ps0 + 4), (std::vector<float>{0, 0.5f, 1, 2}));
    // The filter archive is open for the filters, which load their shaders by name.
    const uint32_t* code = nullptr;
    // The filter archive is searched by file name; 0 means found, and -1 means no such file.
    ASSERT_EQ(FindShaderCode(ShaderArchiveFilter, "Gauss_16Pixel_PS.pso", &code, nullptr), 0);
    EXPECT_EQ(StandInName(code), "Gauss_16Pixel_PS.pso");
    EXPECT_EQ(FindShaderCode(ShaderArchiveFilter, "NoSuchFilter.pso", &code, nullptr), -1);
}

TEST_F(ShaderStartTest, AModel20DeviceGetsOnlyTheModel20Pair) {
    // These are the 2.0 version tokens that StandInCode writes, so the device reports model 2.0
    // for both kinds.
    NullDeviceSetup()->caps.vertexShaderVersion = 0xFFFE0200u;
    NullDeviceSetup()->caps.pixelShaderVersion = 0xFFFF0200u;
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(AreShadersInUse(), 1);
    EXPECT_EQ(DefaultVertexShader(3), nullptr);
    EXPECT_EQ(NameOf(DefaultVertexShader(2)), "vs_default_20.vso");
    // Without the 3.0 pair, the built-in pixel shaders are still all made.
    EXPECT_EQ(BuiltinCount(), 14 + 224);
}

TEST_F(ShaderStartTest, WithoutShaderModel2OrEmbeddedCodeShadersStayOff) {
    struct Case {
        const char* what;
        uint32_t vertexVersion, pixelVersion;
        bool archives;
    };
    // Each case fails for one reason: one of the two versions is below 2.0, or no archives are
    // installed.
    const Case cases[] = {
        {"pixel shader 1.4", 0xFFFE0300u, 0xFFFF0104u, true},
        {"vertex shader 1.1", 0xFFFE0101u, 0xFFFF0300u, true},
        {"no embedded code", 0xFFFE0300u, 0xFFFF0300u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NullDeviceReset();
        NullDeviceSetup()->caps.vertexShaderVersion = c.vertexVersion;
        NullDeviceSetup()->caps.pixelShaderVersion = c.pixelVersion;
        // Installing null here stays in force until TearDown installs null again, so the cases
        // after it reinstall archives_ themselves.
        KvTest::InstallStandInArchives(c.archives ? &archives_ : nullptr);
        ASSERT_EQ(InitLibrary(), 0);
        EXPECT_EQ(AreShadersInUse(), 0);
        EXPECT_TRUE(LogContains("プログラマブルシェーダーを使用しません"));
        EXPECT_EQ(NullDeviceCountOf(NullOpCreatePixelShader), 0);
        // Shaders being off means the archives are never unpacked.
        EXPECT_EQ(AreShaderArchivesUnpacked(), 0) << "nothing unpacked without a use";
        ASSERT_EQ(EndLibrary(), 0);
        EXPECT_EQ(NullDeviceLiveObjects(), 0);
    }
}

// The n-th shader the device refuses, and the line that says which kind failed.  The order is
// the 3.0 pair, the 2.0 pair, the 238 basic pixel shaders, the mask shader.
TEST_F(ShaderStartTest, ARefusedShaderLogsItsLineAndLeavesShadersOff) {
    struct Case {
        int failAt;
        const char* line;
    };
    // failShaderAt counts creations from 1 in the order described above. The 3.0 pair is 1 and 2,
    // the 2.0 pair is 3 and 4, and the 238 basic shaders are 5 to 242, so the first basic (5) and
    // the last basic (242) are both covered.
    const Case cases[] = {
        {1, "頂点シェーダーオブジェクトの作成に失敗しました"},
        {2, "ピクセルシェーダーオブジェクトの作成に失敗しました"},
        {3, "頂点シェーダーオブジェクトの作成に失敗しました"},
        {5, "基本シェーダーオブジェクトの作成に失敗しました"},
        {242, "基本シェーダーオブジェクトの作成に失敗しました"},
        {243, "マスク処理用シェーダーオブジェクトの作成に失敗しました"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        NullDeviceReset();
        // Set after the reset in each pass, so every case starts its count from the first
        // creation.
        NullDeviceSetup()->failShaderAt = c.failAt;
        ASSERT_EQ(InitLibrary(), 0) << "the library runs on without shaders";
        EXPECT_TRUE(LogContains(c.line));
        EXPECT_TRUE(LogContains("プログラマブルシェーダーを使用しません"));
        EXPECT_EQ(AreShadersInUse(), 0);
        EXPECT_EQ(BuiltinCount(), 0);
        EXPECT_EQ(DefaultPixelShader(2), nullptr);
        EXPECT_EQ(MaskBlendPixelShader(), nullptr);
        ASSERT_EQ(EndLibrary(), 0);
        // A failure at any step must undo the shaders made before it, including a refusal of the
        // mask shader after all 238 basic shaders.
        EXPECT_EQ(NullDeviceLiveObjects(), 0) << "what was made before the failure is released";
    }
}

TEST_F(ShaderStartTest, ABasicShaderTheArchiveLacksIsSkippedButTheMaskShaderIsNeeded) {
    // These are untextured index 7 and textured index 165 (see the index rules in the first test).
    Omit({"ps_nonetex_type3_ach1.pso", "ps_blend2_type6_igcolor1_igtalpha0_ach1.pso"});
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(AreShadersInUse(), 1);
    EXPECT_EQ(UntexturedPixelShader(7), nullptr);
    EXPECT_EQ(TexturedPixelShader(56 * 2 + 8 * 6 + 4 + 1), nullptr);
    // A missing basic file only leaves its table entry null, so the count drops by exactly the two
    // omitted names.
    EXPECT_EQ(BuiltinCount(), 14 + 224 - 2);
    EXPECT_FALSE(LogContains("基本シェーダーオブジェクトの作成に失敗しました")) << "skipped silently";
    ASSERT_EQ(EndLibrary(), 0);

    // Rebuilding after EndLibrary gives an archive where only the mask file is missing; that turns
    // shaders off entirely, unlike a missing basic file.
    Omit({"ps_mask_blend.pso"});
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(AreShadersInUse(), 0);
    EXPECT_TRUE(LogContains("マスク処理用シェーダーオブジェクトの作成に失敗しました"));
}

TEST_F(ShaderStartTest, DamagedOrOversizedEmbeddedCodeLeavesShadersOff) {
    // A block whose head claims more than tracked memory can hold (with tokens enough to make
    // that much), and one that is not a block.
    std::vector<unsigned char> huge(9 + 1600000, 0);
    // The claimed size is the length of the whole buffer, so enough zero tokens really follow the
    // head to make that much.
    const uint32_t tokens = static_cast<uint32_t>(huge.size());
    // The head is four 0xFF bytes followed by the claimed size in little-endian order in bytes 4
    // to 7.
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;
    for (int i = 0; i < 4; ++i) huge[4 + i] = static_cast<unsigned char>(tokens >> (8 * i));
    // 64 bytes of one repeated value, which is not a block at all.
    std::vector<unsigned char> garbage(64, 0x5A);
    struct Case {
        const std::vector<unsigned char>* basic;
        const char* line;
    };
    const Case cases[] = {
        {&huge, "シェーダーコードを展開するメモリ領域の確保に失敗しました"},
        {&garbage, "埋め込まれたシェーダーコードが壊れています"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Only the basic block is damaged; the filter block stays the working one. The copy is
        // installed in place of archives_ for this pass.
        KvTest::StandInArchives broken = archives_;
        broken.basic = *c.basic;
        KvTest::InstallStandInArchives(&broken);
        ASSERT_EQ(InitLibrary(), 0);
        EXPECT_TRUE(LogContains(c.line));
        EXPECT_EQ(AreShadersInUse(), 0);
        EXPECT_EQ(AreShaderArchivesUnpacked(), 0);
        ASSERT_EQ(EndLibrary(), 0);
        // Checks that a failed unpack leaves no tracked memory behind, before the next case
        // starts.
        EXPECT_TRUE(LogContains("Total size:0(0.000kb)  Alloc num:0"));
    }
}

TEST_F(ShaderStartTest, ARebuiltDeviceGetsItsShadersFromTheArchivesUnpackedOnce) {
    ASSERT_EQ(InitLibrary(), 0);
    // The address of the unpacked code is recorded so the rebuilt shader can be compared with it
    // below.
    const uint32_t* before = NullDeviceShaderCode(TexturedPixelShader(8));
    ASSERT_NE(before, nullptr);
    // Clears the recorded calls so that the creation count below covers only the rebuild.
    NullDeviceClearCalls();
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    EXPECT_EQ(AreShadersInUse(), 0);
    EXPECT_EQ(TexturedPixelShader(8), nullptr) << "released with the device";
    ASSERT_EQ(RecoverLostDevice(), 0);
    EXPECT_EQ(AreShadersInUse(), 1);
    // The self-test's inversion shader handle gets its device object again.
    EXPECT_EQ(NullDeviceCountOf(NullOpCreatePixelShader), 2 + 14 + 224 + 1 + 1);
    // The same pointer means the device object was made from code unpacked at start-up and still
    // held, not from a second unpack.
    EXPECT_EQ(NullDeviceShaderCode(TexturedPixelShader(8)), before)
        << "the same unpacked code, not a second unpacking";
    // The new device starts with zero constants; re-applying the states sends the mirror.
    const float* ps0 = NullDeviceShaderConstantF(1, 0);
    // The value must come from the library's mirror of the constants, since a new device starts
    // with all constants at zero.
    EXPECT_EQ(std::vector<float>(ps0, ps0 + 4), (std::vector<float>{0, 0.5f, 1, 2}));
}

}  // namespace
