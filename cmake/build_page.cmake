# Builds the web page (`npm run build` in UI_DIR) and touches STAMP, so that the embedding step
# runs after it. Checked here rather than at configure time: node_modules may come later.
if(NOT EXISTS ${UI_DIR}/node_modules)
  message(FATAL_ERROR "The web page cannot be built: ${UI_DIR}/node_modules is missing. Run "
                      "scripts/setup (or `npm ci` in ui/), or configure with -DVM_BUILD_PAGE=OFF to "
                      "embed ui/dist as it is.")
endif()
execute_process(COMMAND ${NPM} run --silent build WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "`npm run build` in ${UI_DIR} failed (${status}); its output is above.")
endif()
file(TOUCH ${STAMP})
