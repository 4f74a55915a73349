# ctest's prometheus_rules: promtool checks every rule file in
# deploy/prometheus/ and runs every unit test file there.
#   cmake -DPROMTOOL=<path or empty> -DRULES_DIR=<dir> -P prometheus_rules.cmake
# promtool comes with Debian's prometheus package (scripts/setup installs it).
# Without it the test fails rather than passing unseen.
if(NOT PROMTOOL)
  find_program(PROMTOOL promtool)
endif()
if(NOT PROMTOOL)
  message(FATAL_ERROR "promtool not found: install Debian's prometheus package (scripts/setup does) "
                      "to check and test the rules in ${RULES_DIR}")
endif()
file(GLOB rule_files "${RULES_DIR}/*.rules.yml")
file(GLOB test_files "${RULES_DIR}/*.rules.test.yml")
if(NOT rule_files OR NOT test_files)
  message(FATAL_ERROR "no rule files or no rule tests in ${RULES_DIR}")
endif()
execute_process(COMMAND "${PROMTOOL}" check rules ${rule_files} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "promtool check rules failed")
endif()
execute_process(COMMAND "${PROMTOOL}" test rules ${test_files} WORKING_DIRECTORY "${RULES_DIR}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "promtool test rules failed")
endif()
