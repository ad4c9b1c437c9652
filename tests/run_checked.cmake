# For the scripts CTest runs in script mode (cmake -P): run(command...) runs a command and
# ends the script with both its streams when it fails. It leaves the command's standard
# output in last_output and both streams in last_log. run_options, when the script sets
# them (a WORKING_DIRECTORY, say), apply to every command.
function(run)
  execute_process(COMMAND ${ARGN} ${run_options} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
  set(last_log "${out}${err}" PARENT_SCOPE)
endfunction()
