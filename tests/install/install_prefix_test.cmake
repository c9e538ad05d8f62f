# Installs the build tree into a fresh prefix and uses the result as a user
# would. Run by ctest with cmake -P; every -D argument of tests/install is
# needed.

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# Runs a command; fails the test unless it exits with 0. The output lands in
# ${out_var}.
function(run_checked out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    string(JOIN " " command ${ARGN})
    fail("${command}\nexit ${code}\n${out}${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/home")
run_checked(ignored ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# Exactly these files, nothing the tests use.
set(plugin "${LIBDIR}/velto/Contents/Resources/Plugin")
set(expected
  "${BINDIR}/velto-run" "${BINDIR}/velto_installer" "${INCLUDEDIR}/velto/velto.h" "${LIBDIR}/libvelto_player.so"
  "${LIBDIR}/pkgconfig/velto.pc" "${LIBDIR}/velto/velto_installer" "${plugin}/manifest.json"
  "${plugin}/velto_player.uxpaddon" "${plugin}/velto_svg_helper" "${LIBDIR}/velto_svg_helper"
  "${BINDIR}/velto_svg_helper")
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
if(NOT installed STREQUAL expected)
  fail("installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()
if(NOT IS_SYMLINK "${prefix}/${BINDIR}/velto_installer")
  fail("${BINDIR}/velto_installer is not a link to the program beside its package")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${prefix}/${LIBDIR}/libvelto_player.so"
                        "${prefix}/${plugin}/velto_player.uxpaddon" RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  fail("the plug-in package holds another add-on library than ${LIBDIR}/libvelto_player.so")
endif()

# The installed installer finds its package through the link in the program
# folder. No display, no network. Its host check reads the machine's process
# table, as nothing in the environment can point it elsewhere.
set(user_env --unset=LANGUAGE --unset=LC_ALL --unset=LC_MESSAGES --unset=VELTO_UXP_BASE_DIR --unset=DISPLAY
             --unset=WAYLAND_DISPLAY LANG=en_US.UTF-8 "HOME=${WORK_DIR}/home")
run_checked(status ${CMAKE_COMMAND} -E env ${user_env} "${prefix}/${BINDIR}/velto_installer" --cli status)
execute_process(COMMAND sh -c "cat /proc/[0-9]*/comm 2>/dev/null | grep -q Photoshop" RESULT_VARIABLE no_host)
set(running yes)
if(no_host)
  set(running no)
endif()
set(status_start "plugin: Velto ${VERSION} (${PLUGIN_ID})\ninstalled: none\nphotoshop-running: ${running}\n")
string(FIND "${status}" "${status_start}" at)
if(NOT at EQUAL 0)
  fail("velto_installer --cli status printed:\n${status}\nexpected it to begin with:\n${status_start}")
endif()
run_checked(usage ${CMAKE_COMMAND} -E env ${user_env} "${prefix}/${BINDIR}/velto-run" --help)
if(NOT usage MATCHES "^usage: velto-run PATCH INPUT OUTPUT\n")
  fail("velto-run --help printed:\n${usage}")
endif()

# A C program against the installed header and library, found through
# pkg-config alone, built and started both ways the README gives: with the
# library's folder in LD_LIBRARY_PATH, and with pkg-config's libdir built in
# as the run path.
set(pkg_config ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig" --unset=PKG_CONFIG_LIBDIR
               "${PKG_CONFIG}")
run_checked(flags ${pkg_config} --cflags --libs velto)
string(STRIP "${flags}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run_checked(libdir ${pkg_config} --variable=libdir velto)
string(STRIP "${libdir}" libdir)
separate_arguments(sanitize UNIX_COMMAND "${C_FLAGS}")
run_checked(ignored "${C_COMPILER}" -std=c11 -Wall -Werror ${sanitize} "${PROGRAM}" -o "${WORK_DIR}/process_image"
            ${flags})
run_checked(ignored "${C_COMPILER}" -std=c11 -Wall -Werror ${sanitize} "${PROGRAM}"
            -o "${WORK_DIR}/process_image_rpath" ${flags} "-Wl,-rpath,${libdir}")
# The program releases everything it made: under AddressSanitizer a leak fails it.
foreach(start IN ITEMS "LD_LIBRARY_PATH=${prefix}/${LIBDIR};${WORK_DIR}/process_image"
                       "--unset=LD_LIBRARY_PATH;${WORK_DIR}/process_image_rpath")
  run_checked(result ${CMAKE_COMMAND} -E env ${start})
  # sRGB 200 is 0.578 in linear light; inverted, 0.422 is sRGB 174.
  if(NOT result STREQUAL "4x3 3 channels 8 bits: 174 174 174\n")
    fail("the C program (${start}) printed:\n${result}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
