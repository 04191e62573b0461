# Fails unless the version macros of the public header are those of VERSION
# (MAJOR.MINOR.PATCH): VOPIPE_VERSION_MAJOR, _MINOR and _PATCH the three
# numbers, VOPIPE_VERSION_STRING the whole of it. The top CMakeLists.txt
# includes it with the project's version, so that the header cannot drift
# from project(); run alone for its test:
#   cmake -DHEADER=include/VoPipe.h -DVERSION=0.1.0 -P cmake/check_header_version.cmake
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "the version '${VERSION}' is not MAJOR.MINOR.PATCH")
endif()
set(expected_MAJOR ${CMAKE_MATCH_1})
set(expected_MINOR ${CMAKE_MATCH_2})
set(expected_PATCH ${CMAKE_MATCH_3})
set(expected_STRING "\"${VERSION}\"")

file(STRINGS "${HEADER}" definitions REGEX "^#define VOPIPE_VERSION_[A-Z]+ ")
foreach(part MAJOR MINOR PATCH STRING)
    set(found "")
    foreach(definition IN LISTS definitions)
        if(definition MATCHES "^#define VOPIPE_VERSION_${part} +([^ ]+)$")
            list(APPEND found "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    if(NOT found STREQUAL expected_${part})
        message(FATAL_ERROR "${HEADER}: VOPIPE_VERSION_${part} is '${found}', the project's version "
            "${VERSION} makes it ${expected_${part}}: change the header with the project() call")
    endif()
endforeach()
