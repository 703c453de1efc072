# Images: pixel formats and conversions, the decoders (PNG and JPEG through the host's libpng and
# libjpeg), soft images, software images and the math unit; a fuzz target per decoder.
kelvra_native_libraries(png jpeg z)

kelvra_native_test(images_base_tests images/BaseImageTests.cpp images/MemImgTests.cpp
                   images/MathTests.cpp images/PublicMath.c)
kelvra_native_test(images_decoder_tests images/DecoderTests.cpp)
kelvra_native_test(images_soft_tests images/SoftImageTests.cpp)

foreach(decoder bmp jpeg png tga dds bgra)
  kelvra_fuzz_target(images_${decoder} fuzz/ImageDecoderFuzz.cpp)
endforeach()

if(KELVRA_FUZZ)
  # Each target runs one decoder (the same source, told which by a definition).
  function(kv_images_fuzz_wire)
    foreach(pair bmp:Bmp jpeg:Jpeg png:Png tga:Tga dds:Dds bgra:RawBgra)
      string(REPLACE ":" ";" pair ${pair})
      list(GET pair 0 decoder)
      list(GET pair 1 function)
      target_compile_definitions(fuzz_images_${decoder} PRIVATE KV_FUZZ_DECODER=Decode${function})
    endforeach()
  endfunction()
  cmake_language(DEFER CALL kv_images_fuzz_wire)
else()
  # The decoder tests' files, made with ImageMagick at build time.
  if(DEFINED ENV{KELVRA_CACHE})
    set(kv_images_cache "$ENV{KELVRA_CACHE}")
  else()
    set(kv_images_cache /var/cache/kelvra)
  endif()
  set(KV_IMAGE_DATA "${CMAKE_BINARY_DIR}/images-data")
  add_custom_command(OUTPUT "${KV_IMAGE_DATA}/manifest.txt"
    COMMAND bash "${KELVRA_TESTS}/images/make-images.sh" "${KV_IMAGE_DATA}" "${kv_images_cache}/pngsuite"
    DEPENDS "${KELVRA_TESTS}/images/make-images.sh"
    COMMENT "Making the image tests' files with ImageMagick")
  add_custom_target(images_data DEPENDS "${KV_IMAGE_DATA}/manifest.txt")
  function(kv_images_wire)
    foreach(t images_base_tests images_decoder_tests images_soft_tests)
      target_compile_definitions(native_${t} PRIVATE KV_IMAGE_DATA="${KV_IMAGE_DATA}")
      add_dependencies(native_${t} images_data)
    endforeach()
  endfunction()
  cmake_language(DEFER CALL kv_images_wire)
endif()
