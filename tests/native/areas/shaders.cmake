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
