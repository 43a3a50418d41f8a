# Configures the release-settings project in WORK with ARGS ("|"-separated
# -D settings) and removes WORK again. Without REFUSAL the configuration
# must succeed; with it, it must fail with REFUSAL in its message.
string(REPLACE "|" ";" args "${ARGS}")
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR} ${args}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
if(REFUSAL STREQUAL "")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuration refused:\n${err}")
  endif()
else()
  string(REPLACE "\n" " " flat "${err}")
  string(REGEX REPLACE "[ ]+" " " flat "${flat}")
  if(result EQUAL 0)
    message(FATAL_ERROR "configuration accepted; expected a refusal with '${REFUSAL}'")
  endif()
  string(FIND "${flat}" "${REFUSAL}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "refused for another reason than '${REFUSAL}':\n${err}")
  endif()
endif()
