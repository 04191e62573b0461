# The manual pages, each made at build time from its one source by
# scripts/man-page, so that a page cannot differ from what it describes:
#   vopipe(1)  from what the built tool prints for --version, --help and
#              each command's --help (component tool);
#   VoPipe(3)  the C API, from docs/api.md (component dev), with a link
#              under the name of each export, so that `man SendPipeMsg`
#              finds it.
# Both are compressed as Debian keeps man pages (gzip -n: no name or time
# inside). The pages carry the date of SOURCE_DATE_EPOCH when a
# reproducible build sets it.
if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "VOPIPE_MAN_PAGE runs the built tool, which a cross build cannot")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VOPIPE_GZIP gzip REQUIRED)
set(man_script ${PROJECT_SOURCE_DIR}/scripts/man-page)
set(man_dir ${CMAKE_BINARY_DIR}/man)
set(api_source ${PROJECT_SOURCE_DIR}/docs/api.md)
file(MAKE_DIRECTORY ${man_dir})

add_custom_command(OUTPUT ${man_dir}/vopipe.1.gz
    COMMAND ${Python3_EXECUTABLE} ${man_script} tool $<TARGET_FILE:vopipe> ${man_dir}/vopipe.1
    COMMAND ${VOPIPE_GZIP} -9nf ${man_dir}/vopipe.1
    DEPENDS vopipe ${man_script}
    COMMENT "Making the man page vopipe.1 from vopipe --help"
    VERBATIM)

# The names of the exports are those of api.md's headings, read again
# whenever api.md changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${api_source})
file(STRINGS ${api_source} export_headings REGEX "^## `[A-Za-z]+\\(")
set(export_links)
foreach(heading IN LISTS export_headings)
    string(REGEX REPLACE "^## `([A-Za-z]+)\\(.*$" "\\1" export "${heading}")
    file(CREATE_LINK VoPipe.3.gz ${man_dir}/${export}.3.gz SYMBOLIC)
    list(APPEND export_links ${man_dir}/${export}.3.gz)
endforeach()
if(NOT export_links)
    message(FATAL_ERROR "docs/api.md has no heading of an exported function")
endif()
add_custom_command(OUTPUT ${man_dir}/VoPipe.3.gz
    COMMAND ${Python3_EXECUTABLE} ${man_script} api ${api_source} ${man_dir}/VoPipe.3 --version ${PROJECT_VERSION}
    COMMAND ${VOPIPE_GZIP} -9nf ${man_dir}/VoPipe.3
    DEPENDS ${api_source} ${man_script}
    COMMENT "Making the man page VoPipe.3 from docs/api.md"
    VERBATIM)

add_custom_target(vopipe_man_pages ALL DEPENDS ${man_dir}/vopipe.1.gz ${man_dir}/VoPipe.3.gz)
install(FILES ${man_dir}/vopipe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${man_dir}/VoPipe.3.gz ${export_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
