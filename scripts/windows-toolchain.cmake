# Cross-compiles for Windows x86_64 with Debian's MinGW-w64, POSIX-threads flavour
# (std::thread and Qt need it; the win32 flavour lacks it).
# The SDK folder of scripts/windows-sdk.sh comes through the environment or -DVANTORELLE_WINDOWS_SDK.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

if(NOT VANTORELLE_WINDOWS_SDK AND DEFINED ENV{VANTORELLE_WINDOWS_SDK})
    set(VANTORELLE_WINDOWS_SDK "$ENV{VANTORELLE_WINDOWS_SDK}")
endif()
# The SDK keeps a copy of this file in <sdk>/share/vantorelle: there it knows its own SDK.
if(NOT VANTORELLE_WINDOWS_SDK)
    get_filename_component(own_sdk "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
    if(EXISTS "${own_sdk}/.done")
        set(VANTORELLE_WINDOWS_SDK "${own_sdk}")
    endif()
endif()
# try_compile projects get a copy of this variable, so the SDK stays found inside them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTORELLE_WINDOWS_SDK)

# Libraries, headers and CMake packages only from the target's folders: a host library
# found by mistake would link into nothing but errors.
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(VANTORELLE_WINDOWS_SDK)
    list(APPEND CMAKE_FIND_ROOT_PATH "${VANTORELLE_WINDOWS_SDK}")
    list(APPEND CMAKE_PREFIX_PATH "${VANTORELLE_WINDOWS_SDK}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (the tunnel finds Botan through it) reads only the SDK's .pc files.
if(VANTORELLE_WINDOWS_SDK)
    set(ENV{PKG_CONFIG_LIBDIR} "${VANTORELLE_WINDOWS_SDK}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
