# Sets vm_dir to the folder the executable is installed in, as `cmake --install --prefix` decides
# it. Included by the install-time scripts, which are run with vm_bindir set by the install rules.

if(IS_ABSOLUTE "${vm_bindir}")
  set(vm_dir "${vm_bindir}")
else()
  set(vm_dir "${CMAKE_INSTALL_PREFIX}/${vm_bindir}")
endif()
