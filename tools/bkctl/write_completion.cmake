# Writes `bkctl completion bash` to OUT; fails the build when bkctl fails.
execute_process(COMMAND ${BKCTL} completion bash OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bkctl completion bash failed: ${rc}")
endif()
