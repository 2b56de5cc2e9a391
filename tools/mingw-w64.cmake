# CMake toolchain for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=tools/mingw-w64.cmake ...
#
# The posix thread model variant of the compilers: whisper.cpp and llama.cpp use std::thread
# and std::mutex, which the win32 variant of Debian's GCC 12 lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${VESK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${VESK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER  ${VESK_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${VESK_MINGW_TRIPLE}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB       ${VESK_MINGW_TRIPLE}-ranlib CACHE FILEPATH "archive indexer")

# Libraries, headers and CMake packages come from the mingw-w64 tree (and from prefixes named
# with CMAKE_PREFIX_PATH or <Package>_DIR), never from the host; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# 64-bit Windows keeps the stack 16-byte aligned, and GCC does not realign it for 32-byte AVX
# values (GCC bug 54412): a spill of one with an aligned move (vmovaps to the stack) faults
# whenever the stack happens to sit off a 32-byte boundary. The assembler writes every aligned
# vector move as its unaligned form instead, which costs nothing on aligned data.
set(CMAKE_C_FLAGS_INIT   "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
