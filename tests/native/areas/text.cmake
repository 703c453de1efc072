# Fonts and text over the null device and the stand-in rasteriser (Host/KvFontHost).
kelvra_native_test(text_font_tests text/FontTests.cpp graphics/DrawingSupport.cpp)
