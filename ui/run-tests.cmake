# Bundles the page's unit tests and runs them with node's test runner; INVOKE is the built
# ostrel-invoke, whose command table the bridge's tests read.
if(NOT INVOKE)
  message(FATAL_ERROR "INVOKE must name the built ostrel-invoke")
endif()
execute_process(COMMAND ${NODE} ${UI_DIR}/build.mjs --tests --out ${OUT} RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "bundling the page's tests failed")
endif()
file(GLOB tests ${OUT}/*.test.mjs)
execute_process(COMMAND ${CMAKE_COMMAND} -E env OSTREL_INVOKE=${INVOKE} ${NODE} --test ${tests} RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "page tests failed")
endif()
