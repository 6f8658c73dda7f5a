# Fails, naming the file and the include, when a source file includes one of a higher layer.
# The ranks come from scripts/layers.txt.
#   cmake -DROOT=<tree to check> [-DLAYERS=<rank table>] -P scripts/check_layering.cmake
if(NOT DEFINED ROOT)
    message(FATAL_ERROR "ROOT is not set")
endif()
if(NOT DEFINED LAYERS)
    set(LAYERS ${CMAKE_CURRENT_LIST_DIR}/layers.txt)
endif()

set(prefixes)
file(STRINGS ${LAYERS} table)
foreach(line IN LISTS table)
    if(line MATCHES "^[ \t]*([0-9]+)[ \t]+([^ \t#]+)")
        list(APPEND prefixes ${CMAKE_MATCH_2})
        set(rank_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
    endif()
endforeach()

# The rank of the longest prefix of `path` in the table, or "" when none matches.
function(rank_of path out)
    set(best "")
    set(best_length 0)
    foreach(prefix IN LISTS prefixes)
        string(LENGTH "${prefix}" length)
        string(SUBSTRING "${path}" 0 ${length} head)
        if(head STREQUAL prefix AND length GREATER best_length)
            set(best ${rank_${prefix}})
            set(best_length ${length})
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ROOT}
    ${ROOT}/zelvar/*.h ${ROOT}/zelvar/*.cpp
    ${ROOT}/zelvar_gui/*.h ${ROOT}/zelvar_gui/*.cpp
    ${ROOT}/zelvar_plugins/*.h ${ROOT}/zelvar_plugins/*.cpp)
list(SORT sources)

set(faults)
foreach(source IN LISTS sources)
    rank_of(${source} own)
    if(own STREQUAL "")
        list(APPEND faults "${source}: its folder has no rank in ${LAYERS}")
        continue()
    endif()
    file(STRINGS ${ROOT}/${source} includes
        REGEX "^[ \t]*#[ \t]*include[ \t]*\"zelvar(_gui|_plugins)?/[^\"]+\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
        rank_of(${included} theirs)
        if(theirs STREQUAL "")
            list(APPEND faults "${source} includes ${included}, which has no rank")
        elseif(theirs GREATER own)
            list(APPEND faults
                "${source} includes ${included}: rank ${theirs} is above the file's own ${own}")
        endif()
    endforeach()
endforeach()

list(LENGTH sources count)
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Upward includes:\n  ${text}")
endif()
message(STATUS "layering: ${count} files, no upward include")
