# Cross-compiling the host tool for 64-bit Windows with Debian's MinGW-w64 toolchain (its posix
# thread model, for std::thread). Libraries come from PELKO_WINDOWS_DEPS, the prefix that
# scripts/windows-deps builds from Debian's source packages; programs built for the build machine's
# own use, tests included, run under Wine (cmake/wine-run).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triplet x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

# The dependencies' prefix reaches CMake's compiler checks too.
if(NOT PELKO_WINDOWS_DEPS AND DEFINED ENV{PELKO_WINDOWS_DEPS})
  set(PELKO_WINDOWS_DEPS $ENV{PELKO_WINDOWS_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELKO_WINDOWS_DEPS)

# Programs from the build machine; headers, libraries and CMake packages only from the Windows side.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} ${PELKO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(PELKO_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${PELKO_WINDOWS_DEPS}/lib/pkgconfig)
  # Wine finds the DLLs of the dependencies and of the compiler's runtime (libstdc++, libgcc,
  # winpthread) through cmake/wine-run.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                  OUTPUT_VARIABLE runtime_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(runtime_dir ${runtime_dll} DIRECTORY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${PELKO_WINDOWS_DEPS}/bin
      ${runtime_dir} /usr/${triplet}/lib --)
endif()
