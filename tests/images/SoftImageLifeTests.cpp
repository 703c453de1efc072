// Soft images across the library's life: the kind opens with the library, images still held at
// the end are released with it, and none of their memory is left in the leak list.

#include <gtest/gtest.h>

#include <string>

#include "ImageTestSupport.h"
#include "Kelvra.h"
#include "TestSupport.h"

TEST(SoftImageLifeTest, EndLibraryReleasesSoftImages) {
    ASSERT_EQ(InitLibrary(), 0);
    const int h = LoadSoftImageFile(KvImageTest::DataPath("rgba.png").c_str());
    ASSERT_GE(h, 0);
    int a = -1;
    EXPECT_EQ(ReadSoftImagePixel(h, 69, 0, nullptr, nullptr, nullptr, &a), 0);
    EXPECT_EQ(a, 255);
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_EQ(FreeSoftImage(h), -1) << "released by EndLibrary";

    const auto lines = KvTest::ReadLogLines();
    size_t dump = 0;
    while (dump < lines.size() && KvTest::WithoutStamp(lines[dump]) != "Alloc memory dump") ++dump;
    ASSERT_LT(dump, lines.size());
    for (size_t i = dump + 1; i < lines.size() && lines[i].find("Total size:") == std::string::npos; ++i) {
        for (const char* unit : {"KvSoftImage", "KvImageFile", "KvBaseImage", "KvUseCLib", "KvHandle"}) {
            EXPECT_EQ(lines[i].find(unit), std::string::npos) << lines[i];
        }
    }

    // A second life opens the kind again.
    ASSERT_EQ(InitLibrary(), 0);
    const int again = LoadSoftImageFile(KvImageTest::DataPath("bmp8.bmp").c_str());
    EXPECT_GE(again, 0);
    EXPECT_EQ(EndLibrary(), 0);
}
