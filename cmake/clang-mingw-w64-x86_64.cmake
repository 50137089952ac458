# 64-bit Windows executables from clang and lld, against the mingw-w64 headers, import
# libraries and the posix-thread libstdc++ of the gcc cross compiler
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZENTHA_TRIPLE x86_64-w64-mingw32)
set(ZENTHA_LLVM_SUFFIX "-16" CACHE STRING "version suffix of the clang, lld and llvm tools")

set(CMAKE_C_COMPILER   clang${ZENTHA_LLVM_SUFFIX})
set(CMAKE_CXX_COMPILER clang++${ZENTHA_LLVM_SUFFIX})
set(CMAKE_C_COMPILER_TARGET   ${ZENTHA_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZENTHA_TRIPLE})
set(CMAKE_RC_COMPILER llvm-windres${ZENTHA_LLVM_SUFFIX})
set(CMAKE_AR          llvm-ar${ZENTHA_LLVM_SUFFIX})
set(CMAKE_RANLIB      llvm-ranlib${ZENTHA_LLVM_SUFFIX})
set(CMAKE_DLLTOOL     llvm-dlltool${ZENTHA_LLVM_SUFFIX})

# clang does not read gcc's folder "<version>-posix" as a version, so it finds neither
# libstdc++ nor libgcc there by itself: the newest such folder is named to it
file(GLOB ZENTHA_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${ZENTHA_TRIPLE}/*-posix)
list(SORT ZENTHA_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET ZENTHA_GCC_DIRS 0 ZENTHA_GCC_DIR)
if(NOT ZENTHA_GCC_DIRS OR NOT IS_DIRECTORY "${ZENTHA_GCC_DIR}/include/c++/${ZENTHA_TRIPLE}")
    message(FATAL_ERROR "no posix-thread libstdc++ of the mingw-w64 gcc under "
                        "/usr/lib/gcc/${ZENTHA_TRIPLE}/: install g++-mingw-w64-x86-64-posix")
endif()

# libstdc++ was built with emulated tls, which clang does not use by default (a
# std::call_once would not link); it and libgcc call winpthreads, which clang links only
# when asked
set(ZENTHA_RUNTIME_FLAGS "-femulated-tls")
set(CMAKE_C_FLAGS_INIT "${ZENTHA_RUNTIME_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZENTHA_RUNTIME_FLAGS} -stdlib++-isystem ${ZENTHA_GCC_DIR}/include/c++ -stdlib++-isystem ${ZENTHA_GCC_DIR}/include/c++/${ZENTHA_TRIPLE}")
# lld writes the header checksum only in its release mode
set(ZENTHA_LINK_FLAGS "-fuse-ld=lld${ZENTHA_LLVM_SUFFIX} -pthread -L${ZENTHA_GCC_DIR} -Wl,--Xlink=-release")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ZENTHA_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ZENTHA_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ZENTHA_LINK_FLAGS}")

set(CMAKE_FIND_ROOT_PATH /usr/${ZENTHA_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# packages too: the build machine's own GTest package is of no use to the target
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
