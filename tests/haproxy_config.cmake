# ctest's haproxy_config: deploy/haproxy/haproxy.cfg is a configuration that
# HAProxy takes without a warning.
#   cmake -DHAPROXY=<path or empty> -DOPENSSL=<path or empty> -DCONFIG=<haproxy.cfg> -DWORK_DIR=<dir>
#         -P haproxy_config.cmake
# The example names its certificate by a path of the host it is written for;
# a copy of it, with a throwaway certificate made here in that place, is
# what `haproxy -c` checks. Without haproxy (Debian package haproxy) or
# openssl the test fails rather than passing unseen.
foreach(tool HAPROXY OPENSSL)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} not found: install Debian's haproxy and openssl packages to check ${CONFIG}")
  endif()
endforeach()
set(placeholder "/etc/haproxy/certs/stream.example.net.pem")
file(READ "${CONFIG}" config)
string(FIND "${config}" "${placeholder}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${CONFIG} no longer names ${placeholder}: update this test with it")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(
  COMMAND "${OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2
          -subj /CN=stream.example.net -keyout "${WORK_DIR}/key.pem" -out "${WORK_DIR}/cert.pem"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE openssl_err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "openssl could not make a certificate: ${openssl_err}")
endif()
file(READ "${WORK_DIR}/cert.pem" cert)
file(READ "${WORK_DIR}/key.pem" key)
file(WRITE "${WORK_DIR}/stream.pem" "${cert}${key}")
string(REPLACE "${placeholder}" "${WORK_DIR}/stream.pem" config "${config}")
file(WRITE "${WORK_DIR}/haproxy.cfg" "${config}")

# -dW: any warning fails the check as an error would.
execute_process(COMMAND "${HAPROXY}" -c -dW -f "${WORK_DIR}/haproxy.cfg" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "haproxy -c rejected ${CONFIG} (or warned about it)")
endif()
