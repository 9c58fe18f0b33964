# Installs the build's link to the system's RAR tool beside the installed program.
# Run by `cmake --install` with vm_tool_link, vm_tool and vm_bindir set by the install rules.

include(${CMAKE_CURRENT_LIST_DIR}/installed_bindir.cmake)
set(vm_place "$ENV{DESTDIR}${vm_dir}/unrar")

if(EXISTS "${vm_place}" OR IS_SYMLINK "${vm_place}")
  # Only this installation's own link is replaced: what else is there (a tool someone put there,
  # or in /usr the system's own `unrar`) stays, and the program uses it.
  set(vm_points_at "")
  if(IS_SYMLINK "${vm_place}")
    file(READ_SYMLINK "${vm_place}" vm_points_at)
  endif()
  if(NOT vm_points_at STREQUAL vm_tool)
    message(STATUS "Keeping: ${vm_place} (not this installation's link)")
    return()
  endif()
  # file(INSTALL) would see the same file through both links and neither report nor record it.
  message(STATUS "Up-to-date: ${vm_place}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vm_dir}/unrar")
  return()
endif()

# Staged into /usr for a package, the program lands beside the system's tool: a link there
# would replace it and point at itself.
file(REAL_PATH "${vm_dir}/unrar" vm_there)
file(REAL_PATH "${vm_tool}" vm_tool_real)
if(vm_there STREQUAL vm_tool_real)
  message(STATUS "Skipping: ${vm_place} (the system's RAR tool is at ${vm_dir}/unrar)")
  return()
endif()

# file(INSTALL) copies a link as a link, adds DESTDIR and records the file in the manifest.
file(INSTALL "${vm_tool_link}" DESTINATION "${vm_dir}")
