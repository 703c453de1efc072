# Sound: the converter (WAVE, Ogg Vorbis through the host's vorbisfile, the MP3 frame scan; the
# compression manager and DirectShow are "not available" here) and the sound handles over the
# host's null audio device; fuzz targets for the WAVE, MP3-scan and Ogg paths.
kelvra_native_libraries(vorbisfile vorbis ogg)

kelvra_native_test(sound_convert_tests sound/ConvertTests.cpp)
kelvra_native_test(sound_handle_tests sound/SoundHandleTests.cpp)

foreach(path wave mp3 ogg)
  kelvra_fuzz_target(sound_${path} fuzz/SoundConvertFuzz.cpp)
endforeach()

if(KELVRA_FUZZ)
  function(kv_sound_fuzz_wire)
    target_compile_definitions(fuzz_sound_wave PRIVATE KV_FUZZ_SOUND_PATH=0)
    target_compile_definitions(fuzz_sound_mp3 PRIVATE KV_FUZZ_SOUND_PATH=1)
    target_compile_definitions(fuzz_sound_ogg PRIVATE KV_FUZZ_SOUND_PATH=2)
  endfunction()
  cmake_language(DEFER CALL kv_sound_fuzz_wire)
else()
  set(KV_SOUND_DATA "${CMAKE_BINARY_DIR}/sound-data")
  add_custom_command(OUTPUT "${KV_SOUND_DATA}/manifest.txt"
    COMMAND bash "${KELVRA_TESTS}/sound/make-sounds.sh" "${KV_SOUND_DATA}"
    DEPENDS "${KELVRA_TESTS}/sound/make-sounds.sh"
    COMMENT "Making the sound tests' files with sox")
  add_custom_target(sound_data DEPENDS "${KV_SOUND_DATA}/manifest.txt")
  function(kv_sound_wire)
    foreach(t sound_convert_tests sound_handle_tests)
      # Relative to the test's working folder (work/NAME): full paths in the library's form
      # start from a drive, which a host path has not.
      target_compile_definitions(native_${t} PRIVATE KV_SOUND_DATA="../../sound-data")
      target_include_directories(native_${t} PRIVATE "${KELVRA_TESTS}/sound")
      add_dependencies(native_${t} sound_data)
    endforeach()
  endfunction()
  cmake_language(DEFER CALL kv_sound_wire)
endif()
