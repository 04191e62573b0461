# CPack packages of the installed tree, named after the version and the
# target that the build is for, which is read from the build itself:
#   Windows: a ZIP, VoPipe-<version>-win32.zip or -win64.zip by the pointer size;
#   Linux:   VoPipe-<version>-Linux-<processor>.tar.gz and the Debian package
#            vopipe_<version>_<architecture>.deb.
# Each holds what `cmake --install` puts in a prefix, and README.md and
# CHANGELOG.md: on Windows at the top, beside bin/ and lib/; on Linux in
# share/doc/vopipe, where Debian keeps a package's documents.
set(VOPIPE_PACKAGE_MAINTAINER "VoPipe maintainers <maintainers@users.noreply.c-seed-e8c1ce40.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(debian_name vopipe)
if(WIN32)
    set(doc_dir .)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
else()
    set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${debian_name})
    set(CPACK_GENERATOR TGZ DEB)
    set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${doc_dir})

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})

# One package holds the library, its header and CMake and pkg-config files,
# and the tool. The architecture is dpkg's of this machine (CPack asks
# dpkg --print-architecture), and the dependencies are those that
# dpkg-shlibdeps reads off the library and the tool: the library carries
# its C++ runtime and needs only the C library, the tool links the system's
# C++ runtime.
set(CPACK_DEBIAN_PACKAGE_NAME ${debian_name})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VOPIPE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Hosts built against this version run with any later one of the same
# soname, which changes when the ABI does.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The summary above is the description's first line; CPack indents the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A host process starts pipe servers by name, each with a callback; any
process can send a server a message, one-shot or through a client handle
that it keeps open. Large messages travel in chunks and are put back
together. Every allocation of the library sits against an inaccessible
page. The package holds libVoPipe.so, its C header VoPipe.h, a CMake
package (find_package(VoPipe)), the pkg-config file VoPipe.pc and the
command-line tool vopipe.")

include(CPack)
