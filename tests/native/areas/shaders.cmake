# Shaders over the null device: the constant store, the shaders' start with the device, with
# stand-in archives under the names of Library/Shaders/Shaders.list (the native build cannot
# assemble shaders).
kelvra_native_test(shaders_start_tests shaders/ShaderStartTests.cpp shaders/ShaderStandIns.cpp)
kelvra_native_test(shaders_constant_tests shaders/ShaderConstantTests.cpp shaders/ShaderStandIns.cpp)
if(NOT KELVRA_FUZZ)
  # The stand-ins read the real list of names.
  cmake_language(DEFER CALL target_compile_definitions native_shaders_start_tests
                 PRIVATE KELVRA_TOP="${KELVRA_TOP}")
  cmake_language(DEFER CALL target_compile_definitions native_shaders_constant_tests
                 PRIVATE KELVRA_TOP="${KELVRA_TOP}")
endif()
# Drawing with shaders and the filters' frame over the null device; the filters' software
# formulas.
kelvra_native_test(shaders_draw_tests shaders/ShaderDrawTests.cpp shaders/ShaderStandIns.cpp
                   graphics/DrawingSupport.cpp files/FilesSupport.cpp)
if(NOT KELVRA_FUZZ)
  cmake_language(DEFER CALL target_compile_definitions native_shaders_draw_tests
                 PRIVATE KELVRA_TOP="${KELVRA_TOP}")
  cmake_language(DEFER CALL target_include_directories native_shaders_draw_tests
                 PRIVATE "${KELVRA_TESTS}/graphics")
endif()
