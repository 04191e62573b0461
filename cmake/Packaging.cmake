# CPack packages of the installed tree, named after the version and the
# target that the build is for, which is read from the build itself:
#   Windows: a ZIP, VoPipe-<version>-win32.zip or -win64.zip by the pointer size;
#   Linux:   VoPipe-<version>-Linux-<processor>.tar.gz.
# Each holds what `cmake --install` puts in a prefix, and README.md and
# CHANGELOG.md: on Windows at the top, beside bin/ and lib/; on Linux in
# share/doc/vopipe. The Debian packages are made from a build in the
# Debian layout (the linux-deb preset) by scripts/debian-packages, which
# puts the documents in libvopipe-dev's folder.
set(VOPIPE_PACKAGE_MAINTAINER "VoPipe maintainers <maintainers@users.noreply.c-seed-e8c1ce40.example>"
    CACHE STRING "Maintainer field of the Debian packages")

if(WIN32)
    set(doc_dir .)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
else()
    if(VOPIPE_DEBIAN_LAYOUT)
        set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvopipe-dev)
    else()
        set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/vopipe)
    endif()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${doc_dir})

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})

include(CPack)
