# Runs after the core is linked: finds the source revision and writes core-manifest.json.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(commit "0000000")
endif()
execute_process(COMMAND ${TOOL} ${CORE} ${commit} ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing ${OUTPUT} failed")
endif()
