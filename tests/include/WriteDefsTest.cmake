# The definitions header follows HEAD, is left untouched while HEAD stays, and falls back to
# "0000000" outside git.
#   cmake -DWRITE_DEFS=<WriteDefs.cmake> -DINPUT=<Defs.h.in> -DWORK_DIR=<scratch> -P WriteDefsTest.cmake

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/repo ${WORK_DIR}/plain)
# Neither tree may be taken for part of a repository around the scratch directory.
set(ENV{GIT_CEILING_DIRECTORIES} ${WORK_DIR})
set(header ${WORK_DIR}/Defs.h)

function(run_git)
  execute_process(COMMAND git -c user.name=test -c user.email=test@localhost -c commit.gpgsign=false ${ARGN}
                  WORKING_DIRECTORY ${WORK_DIR}/repo RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
endfunction()

function(write_defs tree)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -DVERSION=1.2.3 -DINPUT=${INPUT} -DOUTPUT=${header}
                          -P ${WRITE_DEFS} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "WriteDefs.cmake failed")
  endif()
endfunction()

function(expect_revision expected)
  file(READ ${header} text)
  if(NOT text MATCHES "#define REVISION \"${expected}\"" OR NOT text MATCHES "#define VERSION \"1.2.3\"")
    message(FATAL_ERROR "expected revision ${expected}, the header reads:\n${text}")
  endif()
endfunction()

function(head out)
  execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${WORK_DIR}/repo
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} ${revision} PARENT_SCOPE)
endfunction()

run_git(init -q)
run_git(commit -q --allow-empty -m first)
head(first)
write_defs(${WORK_DIR}/repo)
expect_revision(${first})

# Unchanged HEAD: the header keeps its time stamp, so nothing that includes it is rebuilt.
file(TIMESTAMP ${header} before "%s")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
write_defs(${WORK_DIR}/repo)
file(TIMESTAMP ${header} after "%s")
if(NOT before STREQUAL after)
  message(FATAL_ERROR "the header was rewritten for an unchanged revision")
endif()

run_git(commit -q --allow-empty -m second)
head(second)
if(second STREQUAL first)
  message(FATAL_ERROR "the second commit has the first one's revision")
endif()
write_defs(${WORK_DIR}/repo)
expect_revision(${second})

write_defs(${WORK_DIR}/plain)
expect_revision(0000000)

file(REMOVE_RECURSE ${WORK_DIR})
