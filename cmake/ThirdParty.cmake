# Third-party libraries built by tools/setup.sh into the cached prefix for this target.
# Each becomes an imported target: Kelvra::png, Kelvra::jpeg, Kelvra::ogg, Kelvra::vorbis,
# Kelvra::vorbisfile, Kelvra::theora, Kelvra::zlib.
if(DEFINED ENV{KELVRA_CACHE})
  set(KELVRA_CACHE "$ENV{KELVRA_CACHE}")
else()
  set(KELVRA_CACHE /var/cache/kelvra)
endif()
set(KELVRA_THIRDPARTY_PREFIX "${KELVRA_CACHE}/${CMAKE_SYSTEM_PROCESSOR}" CACHE PATH
    "Prefix of the third-party libraries built by tools/setup.sh")
set(KELVRA_PNGSUITE_DIR "${KELVRA_CACHE}/pngsuite" CACHE PATH "PngSuite test images")

function(kelvra_import name file)
  set(path "${KELVRA_THIRDPARTY_PREFIX}/lib/${file}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: run tools/setup.sh")
  endif()
  add_library(Kelvra::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(Kelvra::${name} PROPERTIES IMPORTED_LOCATION "${path}"
    INTERFACE_INCLUDE_DIRECTORIES "${KELVRA_THIRDPARTY_PREFIX}/include")
endfunction()

find_library(KELVRA_ZLIB libz.a REQUIRED)
add_library(Kelvra::zlib STATIC IMPORTED GLOBAL)
set_target_properties(Kelvra::zlib PROPERTIES IMPORTED_LOCATION "${KELVRA_ZLIB}")

kelvra_import(png libpng16.a)
set_property(TARGET Kelvra::png PROPERTY INTERFACE_LINK_LIBRARIES Kelvra::zlib)
kelvra_import(jpeg libjpeg.a)
kelvra_import(ogg libogg.a)
kelvra_import(vorbis libvorbis.a)
set_property(TARGET Kelvra::vorbis PROPERTY INTERFACE_LINK_LIBRARIES Kelvra::ogg)
kelvra_import(vorbisfile libvorbisfile.a)
set_property(TARGET Kelvra::vorbisfile PROPERTY INTERFACE_LINK_LIBRARIES Kelvra::vorbis)
kelvra_import(theora libtheora.a)
set_property(TARGET Kelvra::theora PROPERTY INTERFACE_LINK_LIBRARIES Kelvra::ogg)
