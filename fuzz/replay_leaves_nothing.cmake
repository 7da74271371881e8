# Runs a replay program with a temporary folder of its own (TMPDIR) and fails when the program
# fails or leaves anything in that folder.
#   cmake -DREPLAY=PROGRAM -DINPUTS=FOLDER -DTEMP=FOLDER -P replay_leaves_nothing.cmake
file(REMOVE_RECURSE "${TEMP}")
file(MAKE_DIRECTORY "${TEMP}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${TEMP}" "${REPLAY}" "${INPUTS}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${REPLAY} failed: ${status}")
endif()
file(GLOB left RELATIVE "${TEMP}" "${TEMP}/*")
if(left)
  message(FATAL_ERROR "${REPLAY} left behind in its temporary folder ${TEMP}: ${left}")
endif()
file(REMOVE_RECURSE "${TEMP}")
