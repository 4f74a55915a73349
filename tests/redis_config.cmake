# ctest's redis_config: Debian's redis-server starts with the settings of
# deploy/redis/redis.conf.
#   cmake -DREDIS_SERVER=<path or empty> -DCONFIG=<redis.conf> -DWORK_DIR=<dir> -P redis_config.cmake
# Redis has no check-only mode: it runs with the file for two seconds, its
# listeners moved to a Unix socket and its data to WORK_DIR, and must have
# said that it was ready by then (a directive it does not know stops it at
# once). Without redis-server the test fails rather than passing unseen.
if(NOT REDIS_SERVER)
  message(FATAL_ERROR "redis-server not found: install Debian's redis-server package to check ${CONFIG}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# Arguments after the file override its lines.
execute_process(
  COMMAND "${REDIS_SERVER}" "${CONFIG}" --bind 127.0.0.1 --port 0 --unixsocket "${WORK_DIR}/redis.sock"
          --dir "${WORK_DIR}" --daemonize no --logfile "${WORK_DIR}/redis.log"
  TIMEOUT 2 RESULT_VARIABLE status)
file(READ "${WORK_DIR}/redis.log" log)
string(REGEX MATCH "[Rr]eady to accept connections" ready "${log}")
if(NOT ready OR NOT status MATCHES "timeout")
  message(FATAL_ERROR "redis-server did not run with ${CONFIG} (${status}):\n${log}")
endif()
# The settings the deploy guide relies on stay in the file.
file(READ "${CONFIG}" config)
foreach(setting "appendonly yes" "appendfsync everysec" "maxmemory-policy noeviction" "protected-mode yes")
  string(FIND "\n${config}" "\n${setting}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${CONFIG} has no line `${setting}`")
  endif()
endforeach()
