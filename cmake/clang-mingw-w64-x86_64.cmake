# 64-bit Windows executables from clang and lld, against the mingw-w64 headers, import
# libraries and the posix-thread libstdc++ of the gcc cross compiler
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZENTHA_TRIPLE x86_64-w64-mingw32)
# the tools of one llvm version, by their versioned names: the newest version of which
# clang, lld and llvm-windres are installed, unless one is named (-DZENTHA_LLVM_SUFFIX=-16).
# a plain "clang" on the PATH plays no part: it may be of another version, or missing
if(NOT ZENTHA_LLVM_SUFFIX)
    file(GLOB ZENTHA_CLANGS /usr/bin/clang-[0-9]*)
    set(ZENTHA_LLVM_VERSIONS "")
    foreach(clang IN LISTS ZENTHA_CLANGS)
        # the match is read only after it is made: not in the same if()
        if(clang MATCHES "/clang-([0-9]+)$")
            set(version ${CMAKE_MATCH_1})
            if(EXISTS /usr/bin/ld.lld-${version} AND EXISTS /usr/bin/llvm-windres-${version})
                list(APPEND ZENTHA_LLVM_VERSIONS ${version})
            endif()
        endif()
    endforeach()
    if(NOT ZENTHA_LLVM_VERSIONS)
        message(FATAL_ERROR "no clang-N with lld-N and llvm-N under /usr/bin: install clang-N, "
                            "lld-N and llvm-N of one version N, or name the tools' suffix with "
                            "-DZENTHA_LLVM_SUFFIX=-N")
    endif()
    list(SORT ZENTHA_LLVM_VERSIONS COMPARE NATURAL ORDER DESCENDING)
    list(GET ZENTHA_LLVM_VERSIONS 0 ZENTHA_LLVM_VERSION)
    set(ZENTHA_LLVM_SUFFIX "-${ZENTHA_LLVM_VERSION}" CACHE STRING
        "version suffix of the clang, lld and llvm tools")
endif()

# the checks that cmake compiles read this file again: they take the same version
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTHA_LLVM_SUFFIX)

set(CMAKE_C_COMPILER   clang${ZENTHA_LLVM_SUFFIX})
set(CMAKE_CXX_COMPILER clang++${ZENTHA_LLVM_SUFFIX})
set(CMAKE_C_COMPILER_TARGET   ${ZENTHA_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZENTHA_TRIPLE})
set(CMAKE_RC_COMPILER llvm-windres${ZENTHA_LLVM_SUFFIX})
set(CMAKE_AR          llvm-ar${ZENTHA_LLVM_SUFFIX})
set(CMAKE_RANLIB      llvm-ranlib${ZENTHA_LLVM_SUFFIX})
# llvm-windres preprocesses with a "clang" that it looks for by that plain name, and
# without one it fails on the first macro of the .rc: it is given the preprocessor of its
# own version by its path (it takes no name to look up), with the arguments it would pass
find_program(ZENTHA_RC_PREPROCESSOR clang-cpp${ZENTHA_LLVM_SUFFIX} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_RC_FLAGS_INIT "--preprocessor=${ZENTHA_RC_PREPROCESSOR} --preprocessor-arg=--target=${ZENTHA_TRIPLE} --preprocessor-arg=-DRC_INVOKED")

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
