# Runs clang's thread-safety analysis, warnings as errors, over every source that uses the
# annotations of zelvar/base/thread_annotations.h or includes a header that does.
#   cmake -DROOT=<repository> -DCLANG=<clang++> [-DDEFINES=a;b] [-DINCLUDES=dir;dir]
#         [-DSHARD=i -DSHARDS=n] [-DPCH=<file.pch>] [-DGUI=ON]
#         -P scripts/check_thread_safety.cmake
# GUI adds the desktop's widget-free logic (zelvar_gui/qt/core), which may use Qt's core types,
# and keeps the plug-ins' desktop halves (zelvar_plugins/*/qt/), which use the widgets.
# With SHARDS, only every n-th file of the sorted list (from the i-th, counting from 0) is
# checked, so that n tests run the check side by side; the list itself is found anew each run.
# PCH names a precompiled header (made with -DMAKE_PCH=<file.pch>) included before each source.
cmake_policy(VERSION 3.25)
set(pattern "GUARDED_BY|REQUIRES|EXCLUDES|ACQUIRE|RELEASE|RETURN_CAPABILITY|CAPABILITY|NO_THREAD_SAFETY_ANALYSIS|LockGuard|UniqueLock|WalletGuard")

# Position-independent, as Qt's headers demand of the desktop's code.
set(flags -Wthread-safety -Werror -std=c++20 -fPIC -I${ROOT})
foreach(d ${DEFINES})
    list(APPEND flags -D${d})
endforeach()
foreach(i ${INCLUDES})
    # The compiler's own system directories stay where they are (a repeated -isystem
    # /usr/include breaks the standard library's #include_next).
    if(NOT i STREQUAL "/usr/include")
        list(APPEND flags -isystem ${i})
    endif()
endforeach()

if(MAKE_PCH)
    # The outside headers the checked sources share; parsed once instead of once per file.
    execute_process(COMMAND ${CLANG} ${flags} -x c++-header
        ${ROOT}/scripts/thread_safety_pch.h -o ${MAKE_PCH} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "thread safety: the precompiled header does not build")
    endif()
    return()
endif()

set(globs ${ROOT}/zelvar/*.h ${ROOT}/zelvar/*.cpp ${ROOT}/zelvar_plugins/*.h
    ${ROOT}/zelvar_plugins/*.cpp)
if(GUI)
    list(APPEND globs ${ROOT}/zelvar_gui/qt/core/*.h ${ROOT}/zelvar_gui/qt/core/*.cpp)
endif()
file(GLOB_RECURSE candidates ${globs})
if(NOT GUI)
    list(FILTER candidates EXCLUDE REGEX "/zelvar_plugins/[^/]+/qt/")
endif()
list(APPEND candidates ${ROOT}/zelvar.cpp)
list(FILTER candidates EXCLUDE REGEX "/thread_annotations\\.h$")

set(annotated_headers)
set(sources)
set(others)
foreach(f ${candidates})
    file(STRINGS ${f} hits REGEX "${pattern}")
    if(hits)
        if(f MATCHES "\\.h$")
            file(RELATIVE_PATH rel ${ROOT} ${f})
            list(APPEND annotated_headers ${rel})
        else()
            list(APPEND sources ${f})
        endif()
    elseif(f MATCHES "\\.cpp$")
        list(APPEND others ${f})
    endif()
endforeach()
# A source that includes an annotated header is checked too: its calls must respect them.
foreach(f ${others})
    file(STRINGS ${f} includes REGEX "#include \"")
    foreach(line ${includes})
        string(REGEX REPLACE ".*#include \"([^\"]*)\".*" "\\1" h "${line}")
        if(h IN_LIST annotated_headers)
            list(APPEND sources ${f})
            break()
        endif()
    endforeach()
endforeach()
list(REMOVE_DUPLICATES sources)
list(SORT sources)

if(SHARDS)
    set(mine)
    set(index 0)
    foreach(f ${sources})
        math(EXPR slot "${index} % ${SHARDS}")
        if(slot EQUAL SHARD)
            list(APPEND mine ${f})
        endif()
        math(EXPR index "${index} + 1")
    endforeach()
    set(sources ${mine})
    set(what "shard ${SHARD} of ${SHARDS}: ")
endif()
list(LENGTH sources count)
if(count EQUAL 0)
    message(STATUS "thread safety: ${what}no files")
    return()
endif()

if(PCH)
    list(APPEND flags -include-pch ${PCH})
endif()
execute_process(COMMAND ${CLANG} -fsyntax-only ${flags} ${sources} WORKING_DIRECTORY ${ROOT}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "thread safety: ${what}clang reports the faults above (${count} files checked)")
endif()
message(STATUS "thread safety: ${what}${count} files pass")
