# Runs clang's thread-safety analysis, warnings as errors, over every source that uses the
# annotations of zelvar/base/thread_annotations.h or includes a header that does.
#   cmake -DROOT=<repository> -DCLANG=<clang++> [-DDEFINES=a;b] [-DINCLUDES=dir;dir]
#         -P scripts/check_thread_safety.cmake
set(pattern "GUARDED_BY|REQUIRES|EXCLUDES|ACQUIRE|RELEASE|RETURN_CAPABILITY|CAPABILITY|NO_THREAD_SAFETY_ANALYSIS|LockGuard|UniqueLock|WalletGuard")
file(GLOB_RECURSE candidates
    ${ROOT}/zelvar/*.h ${ROOT}/zelvar/*.cpp ${ROOT}/zelvar_plugins/*.h ${ROOT}/zelvar_plugins/*.cpp)
list(APPEND candidates ${ROOT}/zelvar.cpp)
list(FILTER candidates EXCLUDE REGEX "/thread_annotations\\.h$")

set(annotated_headers)
set(sources)
foreach(f ${candidates})
    file(STRINGS ${f} hits REGEX "${pattern}")
    if(hits)
        if(f MATCHES "\\.h$")
            file(RELATIVE_PATH rel ${ROOT} ${f})
            list(APPEND annotated_headers ${rel})
        else()
            list(APPEND sources ${f})
        endif()
    endif()
endforeach()
# A source that includes an annotated header is checked too: its calls must respect them.
foreach(f ${candidates})
    if(f MATCHES "\\.cpp$")
        foreach(h ${annotated_headers})
            file(STRINGS ${f} hits REGEX "#include \"${h}\"")
            if(hits)
                list(APPEND sources ${f})
                break()
            endif()
        endforeach()
    endif()
endforeach()
list(REMOVE_DUPLICATES sources)
list(SORT sources)

set(flags -fsyntax-only -Wthread-safety -Werror -std=c++20 -I${ROOT})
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
execute_process(COMMAND ${CLANG} ${flags} ${sources} WORKING_DIRECTORY ${ROOT}
    RESULT_VARIABLE status)
list(LENGTH sources count)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "thread safety: clang reports the faults above (${count} files checked)")
endif()
message(STATUS "thread safety: ${count} files pass")
