# The Unicorn the emulated board links, as target rig::unicorn: the 2.1 that scripts/bootstrap
# unpacked into build/unicorn/root when it could (2.1 mended 2.0's slow path for stores to RAM), run
# through an RPATH, else the system's (Debian 12: 2.0.1). RIG_UNICORN=system in the environment (as for
# scripts/bootstrap) takes the system's.
set(RIG_UNICORN_ROOT "${CMAKE_SOURCE_DIR}/build/unicorn/root")
file(GLOB _rig_unicorn_lib "${RIG_UNICORN_ROOT}/usr/lib/*/libunicorn.so.2")
if(NOT "$ENV{RIG_UNICORN}" STREQUAL "system" AND _rig_unicorn_lib AND EXISTS "${RIG_UNICORN_ROOT}/.complete"
   AND EXISTS "${RIG_UNICORN_ROOT}/usr/include/unicorn/unicorn.h")
  add_library(rig::unicorn SHARED IMPORTED GLOBAL)
  set_target_properties(rig::unicorn PROPERTIES IMPORTED_LOCATION "${_rig_unicorn_lib}"
                                                INTERFACE_INCLUDE_DIRECTORIES "${RIG_UNICORN_ROOT}/usr/include")
  message(STATUS "Unicorn: ${_rig_unicorn_lib} (from scripts/bootstrap)")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET GLOBAL unicorn)
  add_library(rig::unicorn ALIAS PkgConfig::UNICORN)
  message(STATUS "Unicorn: the system's ${UNICORN_VERSION}")
endif()
