# Fails when a source file of the tree differs from what clang-format makes of it.
#   cmake -DROOT=<repository> -DCLANG_FORMAT=<program> -P scripts/check_format.cmake
file(GLOB_RECURSE sources
    ${ROOT}/zelvar/*.h ${ROOT}/zelvar/*.cpp
    ${ROOT}/zelvar_gui/*.h ${ROOT}/zelvar_gui/*.cpp
    ${ROOT}/zelvar_plugins/*.h ${ROOT}/zelvar_plugins/*.cpp
    ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp
    ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp)
list(APPEND sources ${ROOT}/zelvar.cpp)
list(SORT sources)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources}
    WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "clang-format: the files above differ; run clang-format -i on them")
endif()
list(LENGTH sources count)
message(STATUS "format: ${count} files as clang-format writes them")
