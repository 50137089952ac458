# symbols beside the executable, and the executable's last step; included by the root's
# CMakeLists.txt once zenthaHost and zentha_host_parts are defined.
# a crash dump from a customer's machine is read with the symbols of the very build it
# came from, so each build writes them beside zenthaHost.exe, which ships stripped.
# paths in the debug information start at /zenthaHost for the checkout, so the symbols,
# and what the executable records of them, are the same from any clone
if(MINGW)
    foreach(target zentha_host_parts zenthaHost)
        target_compile_options(${target} PRIVATE
            $<$<COMPILE_LANGUAGE:C,CXX>:-g -ffile-prefix-map=${CMAKE_SOURCE_DIR}=/zenthaHost>
            $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<CXX_COMPILER_ID:Clang>>:-gcodeview>)
    endforeach()
    # every other program of the build is stripped by its link; zenthaHost is below
    add_link_options($<$<AND:$<CONFIG:Release>,$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,zenthaHost>>>:-s>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # lld writes the pdb and names it in the executable by guid and age; the name
        # alone, without the build's folder, so that the executable stays the same bytes
        # the pdb's guid is a hash of its contents, so no path of the checkout may be in
        # them either: no compiler command lines; objects named as the build names them,
        # relative to its folder (clang 19 writes each object's name, made absolute
        # against an absolute compilation folder); and the paths of the link's inputs
        # (which lld makes absolute) under /zenthaHost as well.  the link runs in the
        # build folder, and so the pdb is named relative to it
        foreach(target zentha_host_parts zenthaHost)
            target_compile_options(${target} PRIVATE -gno-codeview-command-line
                                   -fdebug-compilation-dir=.)
        endforeach()
        file(RELATIVE_PATH ZENTHA_PDB ${CMAKE_BINARY_DIR} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/zenthaHost.pdb)
        string(REPLACE ${CMAKE_SOURCE_DIR} /zenthaHost ZENTHA_PDB_SOURCE_PATH ${CMAKE_BINARY_DIR})
        target_link_options(zenthaHost PRIVATE $<$<CONFIG:Release>:-s>
            -Wl,--pdb=${ZENTHA_PDB}
            -Wl,--Xlink=-pdbaltpath:%_PDB%
            -Wl,--Xlink=-pdbsourcepath:${ZENTHA_PDB_SOURCE_PATH})
        # lld 16 keeps the runtime libraries' dwarf in the executable when it writes a
        # pdb, whatever -s says; gnu objcopy removes it and keeps the header's checksum
        # true (llvm-objcopy zeroes it).  the pdb's guid stays the one the executable names
        find_program(ZENTHA_OBJCOPY NAMES x86_64-w64-mingw32-objcopy objcopy REQUIRED)
        set(ZENTHA_STRIP_STEPS
            COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                    ${ZENTHA_OBJCOPY} --strip-debug zenthaHost.exe)
    else()
        # gnu ld keeps dwarf in the executable: it moves into zenthaHost.debug, which the
        # stripped executable names, with its crc, in its .gnu_debuglink section
        set(ZENTHA_STRIP_STEPS
            COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                    ${CMAKE_OBJCOPY} --only-keep-debug zenthaHost.exe zenthaHost.debug
            COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                    ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=zenthaHost.debug zenthaHost.exe)
    endif()
    # last: gnu ld and objcopy mark every .rsrc writable, whatever their input says, so
    # the flag is taken off; a crash dump names the executable by its header's time stamp
    # and image size, and a symbol store files it under those two, so the stamp becomes a
    # hash of the content (lld's own, from /Brepro, which objcopy's header lost; or one of
    # our own after gnu ld), that no two builds share and one build keeps from any clone;
    # and the header's checksum is written again
    find_package(Python3 COMPONENTS Interpreter REQUIRED)
    list(APPEND ZENTHA_STRIP_STEPS
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/finish-image.py zenthaHost.exe)
    # objcopy stamps the time of its run into the header of each file it writes unless it
    # is given the source's: the debug file's, through its crc, would reach the executable
    add_custom_command(TARGET zenthaHost POST_BUILD ${ZENTHA_STRIP_STEPS}
                       WORKING_DIRECTORY $<TARGET_FILE_DIR:zenthaHost> VERBATIM)
    # a post-build step runs only when the target links: a changed last step must relink it,
    # or the executable keeps what the old step made of it
    set_property(TARGET zenthaHost APPEND PROPERTY LINK_DEPENDS
                 ${CMAKE_SOURCE_DIR}/cmake/finish-image.py)
endif()

# the update kit's binaries that ship (the 64-bit dll and the session tool), in the build
# that ships: each writes its pdb beside it and leaves stripped, as the host does, and its
# link says what it takes into <binary file>-link.log, which the release's bill reads.
# called by updater/CMakeLists.txt with each binary and the libraries of ours it links:
#   zentha_ship_kit_binary(<target> [<library of ours>...])
# the gcc build's kit stays stripped by its link, with no symbols of its own: the release
# is made of the clang build
function(zentha_ship_kit_binary target)
    if(NOT MINGW OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
        return()
    endif()
    foreach(part ${target} ${ARGN})
        # as the host's parts are compiled: paths under /zenthaHost, none of the checkout
        target_compile_options(${part} PRIVATE -g -gcodeview
            -ffile-prefix-map=${CMAKE_SOURCE_DIR}=/zenthaHost -gno-codeview-command-line
            -fdebug-compilation-dir=.)
    endforeach()
    # make links in the target's own build folder, so the pdb is named relative to that
    get_target_property(kind ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    get_target_property(prefix ${target} PREFIX)
    if(kind STREQUAL "SHARED_LIBRARY")
        set(file ${name}.dll)
    else()
        set(file ${name}.exe)
    endif()
    if(prefix AND NOT prefix STREQUAL "NOTFOUND")
        set(file ${prefix}${file})
    endif()
    string(REGEX REPLACE "\\.(dll|exe)$" ".pdb" pdb ${file})
    file(RELATIVE_PATH pdb_path ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${pdb})
    string(REPLACE ${CMAKE_SOURCE_DIR} /zenthaHost source_path ${CMAKE_CURRENT_BINARY_DIR})
    target_link_options(${target} PRIVATE -Wl,--pdb=${pdb_path} -Wl,--Xlink=-pdbaltpath:%_PDB%
                        -Wl,--Xlink=-pdbsourcepath:${source_path} -Wl,--verbose)
    set_target_properties(${target} PROPERTIES C_LINKER_LAUNCHER
        "sh;${CMAKE_SOURCE_DIR}/cmake/link-log.sh;${CMAKE_BINARY_DIR}/${file}-link.log")
    # the runtime libraries' dwarf out (lld keeps it beside a pdb), the header's time stamp
    # a hash of the content and its checksum true, as for the host; no resources of its own
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${ZENTHA_OBJCOPY} --strip-debug ${file}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/finish-image.py --no-resources ${file}
        WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/finish-image.py)
endfunction()
