# The library's units, named relative to Library/Main.  Both the Windows build (Library/) and the
# native build (tests/native/) read these lists, so a unit cannot be left out of one of them; a
# .cpp file under Library/Main that no list names stops the configuration.
#
#   KELVRA_PORTABLE_UNITS  no Windows or Direct3D types; built for Windows and natively (kelvra_core)
#   KELVRA_WINDOWS_UNITS   Windows-bound and device-facing (Library/Main/Windows/)
#   KELVRA_HOST_UNITS      the POSIX platform and the null devices of the native build (Host/)
set(KELVRA_PORTABLE_UNITS
  KvASyncLoad
  KvArchive_
  KvBaseImage
  KvBuffers
  KvCallGate
  KvCamera
  KvClock
  KvDeviceState
  KvDraw2D
  KvDrawState
  KvFile
  KvFilter
  KvFilterSoft
  KvFilePlain
  KvFont
  KvGraphics
  KvGraphicsBase
  KvHandle
  KvImageFile
  KvInput
  KvInputString
  KvLibrary
  KvLibraryState
  KvLog
  KvMath
  KvMemImg
  KvMemory
  KvMovie
  KvNetwork
  KvNetworkCalls
  KvNetworkThread
  KvRandom
  KvRingBuffer
  KvScreen
  KvShader
  KvShaderCode
  KvShaderConstants
  KvSoftImage
  KvSound
  KvSoundConvert
  KvSoundSilent
  KvString
  KvText
  KvThread
  KvUseCLib
)

set(KELVRA_WINDOWS_UNITS
  Windows/KvAcm
  Windows/KvDirect3D9
  Windows/KvDisplayGdi
  Windows/KvFileWin
  Windows/KvFontGdi
  Windows/KvHResult
  Windows/KvInputDirect
  Windows/KvDirectShowGraph
  Windows/KvMovieDirectShow
  Windows/KvPlatformWin
  Windows/KvSocketWin
  Windows/KvSoundDirectShow
  Windows/KvSoundDirectSound
  Windows/KvSoundXAudio2
  Windows/KvSystemBinding
  Windows/KvWindow
)

set(KELVRA_HOST_UNITS
  Host/KvPlatformHost
  Host/KvFileHost
  Host/KvDeviceNull
  Host/KvShaderCodeHost
  Host/KvWindowHost
  Host/KvSocketHost
  Host/KvSoundHost
  Host/KvMovieHost
  Host/KvInputNull
  Host/KvFontHost
)

# Every source file is in exactly one list.
get_filename_component(kv_main "${CMAKE_CURRENT_LIST_DIR}/Main" ABSOLUTE)
file(GLOB kv_found RELATIVE "${kv_main}" CONFIGURE_DEPENDS
     "${kv_main}/*.cpp" "${kv_main}/Windows/*.cpp" "${kv_main}/Host/*.cpp")
set(kv_listed ${KELVRA_PORTABLE_UNITS} ${KELVRA_WINDOWS_UNITS} ${KELVRA_HOST_UNITS})
list(TRANSFORM kv_listed APPEND ".cpp")
foreach(f ${kv_found})
  list(FIND kv_listed "${f}" kv_at)
  if(kv_at LESS 0)
    message(FATAL_ERROR "Library/Main/${f} is in no list of Library/Units.cmake")
  endif()
endforeach()
foreach(f ${kv_listed})
  if(NOT EXISTS "${kv_main}/${f}")
    message(FATAL_ERROR "Library/Units.cmake names Library/Main/${f}, which does not exist")
  endif()
endforeach()
set(kv_unique ${kv_listed})
list(REMOVE_DUPLICATES kv_unique)
list(LENGTH kv_listed kv_n1)
list(LENGTH kv_unique kv_n2)
if(NOT kv_n1 EQUAL kv_n2)
  message(FATAL_ERROR "Library/Units.cmake names a unit twice")
endif()

# kelvra_unit_sources(OUT list) -> absolute paths of the list's units
function(kelvra_unit_sources out)
  set(result "")
  foreach(u ${ARGN})
    list(APPEND result "${kv_main}/${u}.cpp")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
