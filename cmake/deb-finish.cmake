# Run by CPack once its DEB generator has made the packages
# (CPACK_POST_BUILD_SCRIPTS), on each package in place: what Debian's own
# tools would have written and CMake 3.25's generator does not.
# - Multi-Arch (CPACK_DEBIAN_PACKAGE_MULTIARCH), a field this CPack does not
#   know.
# - No maintainer scripts that only run ldconfig: CPack adds them for any
#   shared object below /usr/lib, but the plugin's folder is private and never
#   in the loader's cache.
# - Modes 0755 and 0644 whatever the umask (as dh_fixperms leaves them), and
#   no .comment section in the objects (as dh_strip leaves them).
# - md5sums written anew for every package, naming the files as installed.
# - The -dbgsym packages (<name>-dbgsym_*.ddeb; whoever takes them from
#   CPack's output names them .deb, see scripts/packages): CPack's md5sums
#   name their files by their paths in its staging folder; the .debug files
#   are data (0644), the documentation folder is a link to the program
#   package's, and the Ubuntu-only Package-Type field is dropped.
# The packages are packed again with dpkg-deb, xz, owned by root;
# SOURCE_DATE_EPOCH (from the CPack configuration) sets every time in them.
set(ldconfig_script [[^#!/bin/sh

set -e

if \[ "\$1" = "(configure|remove)" \]; then
	ldconfig
fi
?$]])

set(data OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(program ${data} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name ${package_file} NAME)
  string(REGEX MATCH "^[^_]+" package "${file_name}")
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/_finish/${package}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND dpkg-deb -R ${package_file} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  # The control file is text with semicolons: never a CMake list here.
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "(^|\n)Package-Type: [^\n]*" "" control "${control}")

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  if(package MATCHES "^(.+)-dbgsym$")
    set(program_package ${CMAKE_MATCH_1})
    foreach(f IN LISTS files)
      file(CHMOD "${tree}/${f}" PERMISSIONS ${data})
    endforeach()
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK ${program_package} "${tree}/usr/share/doc/${package}" SYMBOLIC)
  else()
    if(CPACK_DEBIAN_PACKAGE_MULTIARCH)
      string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)"
        "\\1\\2Multi-Arch: ${CPACK_DEBIAN_PACKAGE_MULTIARCH}\n" control "${control}")
    endif()
    # What dh_strip also removes: the compilers' version strings.
    foreach(f IN LISTS files)
      file(READ "${tree}/${f}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        execute_process(COMMAND ${CPACK_OBJCOPY_EXECUTABLE} --remove-section=.comment
          --remove-section=.note "${tree}/${f}" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
    file(GLOB loader_libraries "${tree}/lib/*.so*" "${tree}/usr/lib/*.so*")
    foreach(script postinst postrm)
      if(EXISTS "${tree}/DEBIAN/${script}" AND NOT loader_libraries)
        file(READ "${tree}/DEBIAN/${script}" text)
        if(text MATCHES "${ldconfig_script}")
          file(REMOVE "${tree}/DEBIAN/${script}")
        endif()
      endif()
    endforeach()
  endif()

  file(WRITE "${tree}/DEBIAN/control" "${control}")
  set(md5sums "")
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${f}")
      file(MD5 "${tree}/${f}" sum)
      string(APPEND md5sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")

  # Modes as dh_fixperms leaves them, whatever the umask of the build was.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  foreach(entry IN ITEMS "${tree}" LISTS entries)
    if(IS_SYMLINK "${entry}")
      continue()
    elseif(IS_DIRECTORY "${entry}")
      file(CHMOD "${entry}" PERMISSIONS ${program})
    else()
      execute_process(COMMAND test -x "${entry}" RESULT_VARIABLE not_executable)
      if(not_executable)
        file(CHMOD "${entry}" PERMISSIONS ${data})
      else()
        file(CHMOD "${entry}" PERMISSIONS ${program})
      endif()
    endif()
  endforeach()

  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${package_file}.new
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${package_file}.new" "${package_file}")
  file(REMOVE_RECURSE "${tree}")
endforeach()
file(REMOVE_RECURSE "${CPACK_TOPLEVEL_DIRECTORY}/_finish")
