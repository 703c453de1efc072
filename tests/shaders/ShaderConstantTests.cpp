// The shader constant store over the null device (with shaders in use, from stand-in archives):
// layer 1 wins over layer 0 register by register and falls back when withdrawn, only changed
// registers reach the device, the layer mask re-resolves recorded ranges, a new device gets the
// whole mirror, and without shaders nothing is sent while the mirror is kept.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "Host/KvDeviceNull.h"
#include "Kelvra.h"
#include "KvGraphicsBase.h"
#include "KvShaderConstants.h"
#include "ShaderStandIns.h"
#include "TestSupport.h"

using namespace Kelvra;

namespace {

using Float4 = std::array<float, 4>;

Float4 DeviceF(int pixel, int reg) {
    const float* v = NullDeviceShaderConstantF(pixel, static_cast<uint32_t>(reg));
    return Float4{v[0], v[1], v[2], v[3]};
}

struct Send {
    int pixel;
    int file;  // 'F', 'I', 'B'
    int start, count;
    bool operator==(const Send& o) const {
        return pixel == o.pixel && file == o.file && start == o.start && count == o.count;
    }
};

std::vector<Send> Sends() {
    std::vector<Send> out;
    for (int i = 0; i < NullDeviceCallCount(); ++i) {
        const NullDeviceCall* c = NullDeviceCallAt(i);
        if (c->op == NullOpSetVertexShaderConstant || c->op == NullOpSetPixelShaderConstant) {
            out.push_back(Send{c->op == NullOpSetPixelShaderConstant, static_cast<int>(c->a),
                               static_cast<int>(c->b), static_cast<int>(c->c)});
        }
    }
    return out;
}

void WriteF(int type, int layer, int reg, Float4 v, int record) {
    ASSERT_EQ(WriteShaderConstants(type, layer, reg, v.data(), 1, record), 0);
}

class ShaderConstantTest : public ::testing::Test {
protected:
    void SetUp() override {
        NullDeviceReset();
        ChangeWindowMode(1);
        SetScreenMode(800, 600, 32, 0);
        archives_ = KvTest::MakeStandInArchives();
        KvTest::InstallStandInArchives(&archives_);
    }
    void Start(bool shaders = true) {
        if (!shaders) KvTest::InstallStandInArchives(nullptr);
        ASSERT_EQ(InitLibrary(), 0);
        ASSERT_EQ(AreShadersInUse(), shaders ? 1 : 0);
        NullDeviceClearCalls();
    }
    void TearDown() override {
        EndLibrary();
        KvTest::InstallStandInArchives(nullptr);
        NullDeviceReset();
    }
    KvTest::StandInArchives archives_;
};

TEST_F(ShaderConstantTest, LayerOneWinsRegisterByRegisterAndFallsBackWhenWithdrawn) {
    Start();
    const Float4 world0 = {1, 0, 0, 5}, world1 = {0, 1, 0, 6};
    const Float4 filter = {0.25f, 0.5f, 0.75f, 1};
    WriteF(SHADER_CONST_VS_FLOAT, SHADER_LAYER_LIBRARY, kVsConstWorld, world0, 1);
    WriteF(SHADER_CONST_VS_FLOAT, SHADER_LAYER_LIBRARY, kVsConstWorld + 1, world1, 1);
    ASSERT_EQ(SetConstantLayerMask(3), 0);
    EXPECT_EQ(DeviceF(0, kVsConstWorld), world0) << "layer 1 supplies nothing yet";

    // Layer 1 takes register 94 only; 95 stays layer 0's.
    WriteF(SHADER_CONST_VS_FLOAT, SHADER_LAYER_APP_2D, kVsConstWorld, filter, 0);
    EXPECT_EQ(DeviceF(0, kVsConstWorld), filter);
    EXPECT_EQ(DeviceF(0, kVsConstWorld + 1), world1);

    // A library write under layer 1 is kept, not sent...
    const Float4 moved = {2, 0, 0, 7};
    NullDeviceClearCalls();
    WriteF(SHADER_CONST_VS_FLOAT, SHADER_LAYER_LIBRARY, kVsConstWorld, moved, 1);
    EXPECT_TRUE(Sends().empty());
    EXPECT_EQ(DeviceF(0, kVsConstWorld), filter);
    // ...and reaches the device when layer 1 withdraws.
    ASSERT_EQ(ClearShaderConstants(SHADER_CONST_VS_FLOAT, SHADER_LAYER_APP_2D, kVsConstWorld, 1), 0);
    EXPECT_EQ(DeviceF(0, kVsConstWorld), moved);
    EXPECT_EQ(Sends(), (std::vector<Send>{{0, 'F', kVsConstWorld, 1}}));
}

TEST_F(ShaderConstantTest, OnlyRegistersWhoseValueChangesAreSent) {
    Start();
    std::vector<float> four(16);
    for (int i = 0; i < 16; ++i) four[i] = static_cast<float>(i);
    ASSERT_EQ(WriteShaderConstants(SHADER_CONST_PS_FLOAT, 0, 9, four.data(), 4, 1), 0);
    EXPECT_EQ(Sends(), (std::vector<Send>{{1, 'F', 9, 4}}));

    NullDeviceClearCalls();
    ASSERT_EQ(WriteShaderConstants(SHADER_CONST_PS_FLOAT, 0, 9, four.data(), 4, 1), 0);
    EXPECT_TRUE(Sends().empty()) << "the same values again";

    // Registers 10 and 12 change: two runs, 11 between them is not sent.
    four[4] = 40;
    four[12] = 120;
    NullDeviceClearCalls();
    ASSERT_EQ(WriteShaderConstants(SHADER_CONST_PS_FLOAT, 0, 9, four.data(), 4, 1), 0);
    EXPECT_EQ(Sends(), (std::vector<Send>{{1, 'F', 10, 1}, {1, 'F', 12, 1}}));
    EXPECT_EQ(DeviceF(1, 12), (Float4{120, 13, 14, 15}));

    // The bool and int files keep their own unit sizes.
    const int fogOn[1] = {1};
    const int loop[4] = {3, 0, 1, 0};
    NullDeviceClearCalls();
    ASSERT_EQ(WriteShaderConstants(SHADER_CONST_VS_BOOL, 0, kVsBoolFogOn, fogOn, 1, 1), 0);
    ASSERT_EQ(WriteShaderConstants(SHADER_CONST_PS_INT, 0, 2, loop, 1, 1), 0);
    EXPECT_EQ(Sends(), (std::vector<Send>{{0, 'B', kVsBoolFogOn, 1}, {1, 'I', 2, 1}}));
    EXPECT_EQ(NullDeviceShaderConstantB(0, kVsBoolFogOn), 1);
    EXPECT_EQ(NullDeviceShaderConstantI(1, 2)[0], 3);
}

TEST_F(ShaderConstantTest, TheLayerMaskSendsRecordedRangesAndKeepsUnsuppliedRegisters) {
    Start();
    // The start-up self-test's filter drew with layers 0 and 1 and left them so.
    ASSERT_EQ(SetConstantLayerMask(1), 0);
    const Float4 library = {1, 1, 1, 1}, app = {9, 9, 9, 9}, unrecorded = {7, 7, 7, 7};
    WriteF(SHADER_CONST_PS_FLOAT, SHADER_LAYER_LIBRARY, 3, library, 1);
    // Layer 1 is off: its values are stored and nothing is sent.
    NullDeviceClearCalls();
    WriteF(SHADER_CONST_PS_FLOAT, SHADER_LAYER_APP_2D, 3, app, 1);
    WriteF(SHADER_CONST_PS_FLOAT, SHADER_LAYER_APP_2D, 20, unrecorded, 0);
    EXPECT_TRUE(Sends().empty());
    EXPECT_EQ(DeviceF(1, 3), library);

    // Enabling layer 1 hands it the registers of its recorded ranges only.
    ASSERT_EQ(SetConstantLayerMask(3), 0);
    EXPECT_EQ(DeviceF(1, 3), app);
    EXPECT_EQ(DeviceF(1, 20), (Float4{0, 0, 0, 0})) << "20 is in no recorded range";
    EXPECT_EQ(Sends(), (std::vector<Send>{{1, 'F', 3, 1}}));
    NullDeviceClearCalls();
    ASSERT_EQ(SetConstantLayerMask(3), 0);
    EXPECT_TRUE(Sends().empty()) << "the same mask does nothing";

    // Back to layer 0: register 3 is layer 0's again; a register only layer 1 supplied keeps
    // the device's value.
    WriteF(SHADER_CONST_PS_FLOAT, SHADER_LAYER_APP_2D, 21, app, 1);
    NullDeviceClearCalls();
    ASSERT_EQ(SetConstantLayerMask(1), 0);
    EXPECT_EQ(DeviceF(1, 3), library);
    EXPECT_EQ(DeviceF(1, 21), app);
    EXPECT_EQ(Sends(), (std::vector<Send>{{1, 'F', 3, 1}}));
    EXPECT_EQ(GetShaderConstantStore()->sourceLayer[SHADER_CONST_PS_FLOAT][21], kShaderNoLayer);
}

TEST_F(ShaderConstantTest, ANewDeviceGetsTheWholeMirror) {
    Start();
    const Float4 view = {0.5f, 0, 0, 3};
    WriteF(SHADER_CONST_VS_FLOAT, SHADER_LAYER_LIBRARY, kVsConstView, view, 1);
    ASSERT_EQ(ReleaseGraphicsDevice(), 0);
    ASSERT_EQ(RecoverLostDevice(), 0);
    EXPECT_EQ(DeviceF(0, kVsConstView), view);
    EXPECT_EQ(DeviceF(1, kPsConstZeroHalfOneTwo), (Float4{0, 0.5f, 1, 2}));
    // Every register of all six files went out, once as a whole.
    const std::vector<Send> sends = Sends();
    for (const Send& whole : std::vector<Send>{{0, 'F', 0, 256}, {0, 'I', 0, 16}, {0, 'B', 0, 16},
                                               {1, 'F', 0, 224}, {1, 'I', 0, 16}, {1, 'B', 0, 16}}) {
        EXPECT_EQ(std::count(sends.begin(), sends.end(), whole), 1)
            << whole.pixel << " " << char(whole.file);
    }
}

TEST_F(ShaderConstantTest, WithoutShadersNothingIsSentButTheMirrorIsKept) {
    Start(false);
    const Float4 world = {4, 3, 2, 1};
    WriteF(SHADER_CONST_VS_FLOAT, SHADER_LAYER_LIBRARY, kVsConstWorld, world, 1);
    EXPECT_TRUE(Sends().empty());
    const ShaderConstantStore* store = GetShaderConstantStore();
    Float4 applied;
    memcpy(applied.data(),
           store->applied[SHADER_CONST_VS_FLOAT].values + 16 * kVsConstWorld, sizeof(applied));
    EXPECT_EQ(applied, world);
    EXPECT_EQ(store->sourceLayer[SHADER_CONST_VS_FLOAT][kVsConstWorld], SHADER_LAYER_LIBRARY);
}

TEST_F(ShaderConstantTest, RunsOutsideTheStoreAreRefusedAndChangeNothing) {
    Start();
    const float v[8] = {};
    struct Case {
        int type, layer, first, count;
    };
    const Case cases[] = {
        {6, 0, 0, 1},    {-1, 0, 0, 1},  {SHADER_CONST_VS_FLOAT, 4, 0, 1},
        {SHADER_CONST_PS_FLOAT, 0, 223, 2}, {SHADER_CONST_VS_BOOL, 0, 16, 1},
        {SHADER_CONST_VS_FLOAT, 0, -1, 1},  {SHADER_CONST_VS_FLOAT, 0, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WriteShaderConstants(c.type, c.layer, c.first, v, c.count, 1), -1);
        EXPECT_EQ(ClearShaderConstants(c.type, c.layer, c.first, c.count), -1);
    }
    EXPECT_TRUE(Sends().empty());
    EXPECT_EQ(WriteShaderConstants(SHADER_CONST_PS_FLOAT, 0, 223, v, 1, 1), 0) << "the last one";
}

}  // namespace
