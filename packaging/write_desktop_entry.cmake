# Writes the desktop entry with the installed executable's full path in its Exec line.
# Run by `cmake --install` with vm_entry_in, vm_entry_out and vm_bindir set by the install rules.

include(${CMAKE_CURRENT_LIST_DIR}/installed_bindir.cmake)
set(vm_exe "${vm_dir}/valdrin-manager")

# The full path, because a menu's PATH may lack ~/.local/bin until the next login. The Exec key
# quotes a path with reserved characters in double quotes, inside which " ` $ and \ take a
# backslash; the key's value then doubles every backslash, and a literal % is written %%.
set(vm_exec "${vm_exe}")
if(vm_exec MATCHES "[^A-Za-z0-9/._+-]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" vm_exec "${vm_exec}")
  set(vm_exec "\"${vm_exec}\"")
endif()
string(REPLACE "\\" "\\\\" vm_exec "${vm_exec}")
string(REPLACE "%" "%%" vm_exec "${vm_exec}")

file(READ "${vm_entry_in}" vm_entry)
set(vm_line "\nExec=valdrin-manager\n")
string(FIND "${vm_entry}" "${vm_line}" vm_at)
if(vm_at EQUAL -1)
  message(FATAL_ERROR "${vm_entry_in} has no line `Exec=valdrin-manager` to complete")
endif()
string(REPLACE "${vm_line}" "\nExec=${vm_exec}\n" vm_entry "${vm_entry}")
file(WRITE "${vm_entry_out}" "${vm_entry}")
