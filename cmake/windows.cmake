# The Windows programs kelvaro.exe and Sondar.exe, cross-built with mingw-w64.
#
# Native configure: option SONDAR_WINDOWS adds the cross build of this same
# source tree as an external project in <build>/windows, and the Wine tests
# (tests/wine) run the results. Cross configure (the toolchain file
# cmake/toolchain-mingw64.cmake): gives the compiler Asio's headers.

if(CMAKE_CROSSCOMPILING)
  if(WIN32)
    # Asio and nlohmann-json are header-only and live in /usr/include on
    # Debian; the cross compiler gets a folder holding only them, never the
    # host's whole /usr/include, whose C library headers would shadow mingw's own.
    find_path(SONDAR_ASIO_INCLUDE_DIR asio.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT SONDAR_ASIO_INCLUDE_DIR)
      message(FATAL_ERROR "Asio's headers were not found (apt-get install libasio-dev)")
    endif()
    if(NOT EXISTS ${SONDAR_ASIO_INCLUDE_DIR}/nlohmann/json.hpp)
      message(FATAL_ERROR "nlohmann-json's headers were not found (apt-get install nlohmann-json3-dev)")
    endif()
    set(_asio_only ${CMAKE_BINARY_DIR}/asio-include)
    file(MAKE_DIRECTORY ${_asio_only})
    foreach(_entry asio.hpp asio nlohmann)
      if(NOT EXISTS ${_asio_only}/${_entry})
        file(CREATE_LINK ${SONDAR_ASIO_INCLUDE_DIR}/${_entry} ${_asio_only}/${_entry} SYMBOLIC)
      endif()
    endforeach()
    include_directories(SYSTEM ${_asio_only})
  endif()
  return()
endif()

find_program(SONDAR_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(SONDAR_MINGW_CXX)
  set(_windows_default ON)
else()
  set(_windows_default OFF)
  message(STATUS "x86_64-w64-mingw32-g++-posix not found: the Windows programs are not built "
                 "(apt-get install g++-mingw-w64-x86-64-posix)")
endif()
option(SONDAR_WINDOWS "Cross-build kelvaro.exe and Sondar.exe with mingw-w64 and test them under Wine"
       ${_windows_default})
if(NOT SONDAR_WINDOWS)
  return()
endif()

include(ExternalProject)
set(SONDAR_WINDOWS_BINARY_DIR ${CMAKE_BINARY_DIR}/windows)
set(SONDAR_WINDOWS_KELVARO_EXE ${SONDAR_WINDOWS_BINARY_DIR}/src/kelvaro/kelvaro.exe)
set(SONDAR_WINDOWS_SONDAR_EXE ${SONDAR_WINDOWS_BINARY_DIR}/tester/platform/win32/Sondar.exe)
# The Windows programs carry the same built-in settings as the native ones.
set(_settings)
foreach(_name FromDomain ProbeHomeUrl DetectorServerAddress SpeedTestUrl HelpPageUrl MakerHomeUrl)
  list(APPEND _settings "-D${_name}:STRING=${${_name}}")
endforeach()
# The tests also want the HTTP client on its own (http-check.exe).
set(SONDAR_WINDOWS_HTTP_CHECK_EXE ${SONDAR_WINDOWS_BINARY_DIR}/tester/platform/win32/http-check.exe)
if(SONDAR_TESTS)
  list(APPEND _settings "-DSONDAR_WINDOWS_TEST_PROGRAMS:BOOL=ON")
else()
  list(APPEND _settings "-DSONDAR_WINDOWS_TEST_PROGRAMS:BOOL=OFF")
endif()
ExternalProject_Add(sondar_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${SONDAR_WINDOWS_BINARY_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw64.cmake
  CMAKE_CACHE_ARGS
    -DCMAKE_BUILD_TYPE:STRING=Release
    -DSONDAR_TESTS:BOOL=OFF
    -DSONDAR_SANITIZE:BOOL=OFF
    ${_settings}
  BUILD_ALWAYS TRUE  # the sources are this tree: let the inner build decide what is stale
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${SONDAR_WINDOWS_KELVARO_EXE} ${SONDAR_WINDOWS_SONDAR_EXE} ${SONDAR_WINDOWS_HTTP_CHECK_EXE}
)
message(STATUS "Windows programs: ${SONDAR_WINDOWS_KELVARO_EXE}, ${SONDAR_WINDOWS_SONDAR_EXE}")
