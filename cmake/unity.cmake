# Unity files: each call in unity_groups.cmake (written by scripts/unity-groups)
# names sources of one target that compile as one translation unit, so that
# the headers they share are read once per group instead of once per file.
# The unity file includes its sources by their full path, so that __FILE__ and
# the compiler's messages name each source as its own compilation would.
# -DVELTO_UNITY=OFF compiles every source on its own (for tools that want one
# compile command per file).
option(VELTO_UNITY "Compile the source groups listed in cmake/unity_groups.cmake as one file each" ON)

function(velto_unity_group target)
  if(NOT VELTO_UNITY OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(members "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    if(path IN_LIST ARGN)
      list(APPEND members ${path})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  get_property(number TARGET ${target} PROPERTY VELTO_UNITY_FILES)
  if(NOT number)
    set(number 0)
  endif()
  math(EXPR number "${number} + 1")
  set_property(TARGET ${target} PROPERTY VELTO_UNITY_FILES ${number})
  # gcc warns when a class of one of these files holds a member whose type
  # sits in the file's unnamed namespace, since in a header that would be a
  # different type in every file that includes it. A source included here is
  # still compiled only once.
  string(CONCAT content "// ${target}, group ${number} of cmake/unity_groups.cmake.\n"
              "#if defined(__GNUC__) && !defined(__clang__)\n"
              "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"\n"
              "#endif\n")
  foreach(path IN LISTS ARGN)
    if(path IN_LIST members)
      string(APPEND content "#include \"${PROJECT_SOURCE_DIR}/${path}\"\n")
    endif()
  endforeach()
  set(file ${CMAKE_BINARY_DIR}/unity/${target}_${number}.cpp)
  # Written only when its text changes, so a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${file})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/unity_groups.cmake)

# New sources compile alone until the groups are written anew. The test fails
# when unity_groups.cmake is not what scripts/unity-groups writes from the
# sources (one was added, moved or removed since) or when a group's files came
# to declare names the others see; it configures a scratch build to read every
# target's sources and compiles nothing. That the groups change no code is
# shown by scripts/check-unity, which compiles every source both ways and
# compares the objects.
if(VELTO_UNITY AND VELTO_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME build.unity_groups COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/unity-groups --check)
endif()
