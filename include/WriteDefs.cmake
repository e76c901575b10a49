# Writes the definitions header: the version and the source revision of the build.
#   cmake -DSOURCE_DIR=<tree> -DVERSION=<x.y.z> -DINPUT=<Defs.h.in> -DOUTPUT=<Defs.h> -P WriteDefs.cmake
# Runs at every build, since the revision changes without a new configure. The header is rewritten
# only when its text changes, so nothing is rebuilt for an unchanged revision. Outside a git tree,
# or without git, the revision is "0000000".

execute_process(
  COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE VELK_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE revisionResult)
if(NOT revisionResult EQUAL 0 OR VELK_REVISION STREQUAL "")
  set(VELK_REVISION "0000000")
endif()

set(PROJECT_VERSION ${VERSION})
configure_file(${INPUT} ${OUTPUT} @ONLY)
