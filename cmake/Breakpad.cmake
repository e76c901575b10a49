# Breakpad's Linux client and its dump reader, as built by scripts/setup.sh under VELK_DEPS_DIR.
#   breakpad::client              the client library (include root: Breakpad's src/)
#   breakpad::minidump_stackwalk  the prebuilt reader that prints a dump's crash reason and stacks
include_guard(GLOBAL)

set(VELK_BREAKPAD_DIR "${VELK_DEPS_DIR}/minidump/package" CACHE PATH "Folder of the unpacked minidump package")
set(_breakpadSource "${VELK_BREAKPAD_DIR}/deps/breakpad/src")
set(_breakpadLibrary "${_breakpadSource}/client/linux/libbreakpad_client.a")
set(_breakpadStackwalk "${VELK_BREAKPAD_DIR}/bin/linux-x64/minidump_stackwalk")

foreach(_path IN ITEMS "${_breakpadLibrary}" "${_breakpadStackwalk}")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "Breakpad is missing (${_path}): run scripts/setup.sh, or set VELK_DEPS_DIR")
  endif()
endforeach()

add_library(breakpad::client STATIC IMPORTED GLOBAL)
set_target_properties(breakpad::client PROPERTIES
  IMPORTED_LOCATION "${_breakpadLibrary}"
  INTERFACE_INCLUDE_DIRECTORIES "${_breakpadSource}"
)
target_link_libraries(breakpad::client INTERFACE Threads::Threads)

add_executable(breakpad::minidump_stackwalk IMPORTED GLOBAL)
set_target_properties(breakpad::minidump_stackwalk PROPERTIES IMPORTED_LOCATION "${_breakpadStackwalk}")
