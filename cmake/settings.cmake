# Build-time settings of the two images. Each is a cache variable per image, with the
# documented example value as its default; override them in CMakeUserPresets.json
# (never committed) or with -D on the configure line, e.g.
#   cmake --preset host -DDOORBELL_RECIPIENT=0498765432
# The firmware reads them from one generated header, doorbell_settings.h.

# This folder, for the templates the functions below fill in.
set(DOORBELL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(doorbell_setting prefix name type default doc)
  set(${prefix}_${name} "${default}" CACHE ${type} "${doc}")
endfunction()

# A test-image setting that follows the production image's when empty. A cache written
# before it followed holds the old default under the old description: that value was
# never chosen, so it becomes empty (follow) as well.
function(doorbell_follow_setting name old_doc old_default)
  set(var DOORBELL_TEST_${name})
  if(DEFINED CACHE{${var}})
    get_property(doc CACHE ${var} PROPERTY HELPSTRING)
    if(doc STREQUAL "${old_doc}" AND "${${var}}" STREQUAL "${old_default}")
      set_property(CACHE ${var} PROPERTY VALUE "")
    endif()
  endif()
  set(${var} "" CACHE STRING "${old_doc} of the test image; empty: the same as DOORBELL_${name}")
  set_property(CACHE ${var} PROPERTY HELPSTRING "${old_doc} of the test image; empty: the same as DOORBELL_${name}")
endfunction()

# The value an image runs with: the test image's own, or where empty the production one's.
function(doorbell_effective out p name)
  if(p STREQUAL "DOORBELL_TEST" AND name MATCHES "^AP_(SSID|SECURITY|PASSPHRASE)$" AND "${DOORBELL_TEST_${name}}" STREQUAL "")
    set(${out} "${DOORBELL_${name}}" PARENT_SCOPE)
  else()
    set(${out} "${${p}_${name}}" PARENT_SCOPE)
  endif()
endfunction()

foreach(prefix DOORBELL DOORBELL_TEST)
  if(prefix STREQUAL "DOORBELL")
    doorbell_setting(${prefix} AP_SSID STRING "BN" "Access point SSID")
    doorbell_setting(${prefix} AP_SECURITY STRING "2" "Access point security type (2 = WPA/WPA2 personal)")
    doorbell_setting(${prefix} AP_PASSPHRASE STRING "HarbourLk42" "Access point passphrase")
  else()
    # The test image joins the production image's access point unless it is given one
    # of its own: empty follows DOORBELL_AP_*, so a changed passphrase stays with its SSID.
    doorbell_follow_setting(AP_SSID "Access point SSID" "BN")
    doorbell_follow_setting(AP_SECURITY "Access point security type (2 = WPA/WPA2 personal)" "2")
    doorbell_follow_setting(AP_PASSPHRASE "Access point passphrase" "HarbourLk42")
  endif()
  doorbell_setting(${prefix} NTP_SERVER STRING "ntp.example.net" "NTP server host name (at most 24 characters)")
  doorbell_setting(${prefix} GMT_DIFF_HR STRING "10" "Local time offset from UTC, hours: 0 to 23 ahead (east), -1 to -23 behind (west), e.g. -5 for New York")
  doorbell_setting(${prefix} GMT_DIFF_MIN STRING "0" "Local time offset from UTC, minutes (0 to 59), on the side of the hours: -3 and 30 are UTC-3:30")
  doorbell_setting(${prefix} MESSAGE STRING "Knock, knock!" "SMS text")
  doorbell_setting(${prefix} APP_TITLE STRING "Orvanta SMS Door Bell" "Application title in the banner")
  doorbell_setting(${prefix} DEVICE_NAME STRING "TOVELIN_TEST" "Device name")
  doorbell_setting(${prefix} OWN_AP_SSID STRING "tovelintest01" "SSID of the device's own access point")
  doorbell_setting(${prefix} AP_DOMAIN_NAME STRING "tovelin.example.net" "Domain name of the device's own access point (at most 31 characters)")
  doorbell_setting(${prefix} CLIENT_ID STRING "Qz3TnVb8LpR2kWc6YhJ4sDf9GmX1aEo7" "OAuth client id")
  doorbell_setting(${prefix} CLIENT_SECRET STRING "Rk5pNc2TyW8bLq3J" "OAuth client secret")
  doorbell_setting(${prefix} RESPONSE_DEADLINE_S STRING "30" "Longest wait for one whole gateway response, seconds (1 to 3600)")
  doorbell_setting(${prefix} DELIVERY_WINDOW_S STRING "600" "How long a press is tried (time step and SMS), seconds (10 to 86400)")
  doorbell_setting(${prefix} RETRY_MIN_MS STRING "2000" "First back-off before the SMS is tried again, milliseconds (10 to 600000)")
  doorbell_setting(${prefix} RETRY_MAX_MS STRING "60000" "Longest back-off between two tries, milliseconds (at least RETRY_MIN_MS, at most 3600000)")
  doorbell_setting(${prefix} WATCHDOG_S STRING "120" "A run without progress for this long resets the device, seconds (more than RETRY_MAX_MS and RESPONSE_DEADLINE_S + 20, at most 3600)")
endforeach()

doorbell_setting(DOORBELL GATEWAY_HOST STRING "sms.example.com" "SMS gateway host name")
doorbell_setting(DOORBELL CA_FILE STRING "/cert/orv.crt" "CA certificate file on the device (at most 15 characters)")
doorbell_setting(DOORBELL TOKEN_PATH STRING "/v1/oauth/token" "Token request path")
doorbell_setting(DOORBELL TOKEN_CREDENTIALS BOOL ON "Put client id and secret in the token request's query")
doorbell_setting(DOORBELL SMS_TARGET STRING "/v1/sms/messages" "SMS request target")
doorbell_setting(DOORBELL RECIPIENT STRING "0412345678" "Recipient mobile number, ten digits")

doorbell_setting(DOORBELL_TEST GATEWAY_HOST STRING "inspect.example.org" "Request inspector host name")
doorbell_setting(DOORBELL_TEST CA_FILE STRING "/cert/digi.crt" "CA certificate file on the device (at most 15 characters)")
doorbell_setting(DOORBELL_TEST TOKEN_PATH STRING "/1bshqxx1" "Token request path")
doorbell_setting(DOORBELL_TEST TOKEN_CREDENTIALS BOOL OFF "Put client id and secret in the token request's query")
doorbell_setting(DOORBELL_TEST SMS_TARGET STRING "/1bshqxx1" "SMS request target")
doorbell_setting(DOORBELL_TEST RECIPIENT STRING "0123456789" "Recipient mobile number, ten digits")

# C string literal of a CMake value.
function(doorbell_c_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# Refuses a setting at configure time, naming it, why, and a value that works.
function(doorbell_refuse image var why example)
  message(FATAL_ERROR "${image}: setting ${var} ${why}; for example -D${var}=${example}")
endfunction()

# A text setting of 1 to max characters without control characters (newline, tab, ...).
# The shown value is left out for secrets.
function(doorbell_check_text image var value max example)
  string(LENGTH "${value}" n)
  if(var MATCHES "PASSPHRASE|SECRET")
    set(shown "")
  else()
    set(shown " = '${value}'")
  endif()
  if(n GREATER ${max} OR n EQUAL 0)
    doorbell_refuse(${image} ${var} "${shown} must have 1 to ${max} characters (it has ${n})" "${example}")
  endif()
  string(ASCII 1 first)
  string(ASCII 31 last)
  string(ASCII 127 del)
  if("${value}" MATCHES "[${first}-${last}${del}\t\n\r]")
    doorbell_refuse(${image} ${var} "${shown} may not hold control characters" "${example}")
  endif()
endfunction()

function(doorbell_check_match image var value regex why example)
  if(NOT "${value}" MATCHES "${regex}")
    doorbell_refuse(${image} ${var} "= '${value}' ${why}" "${example}")
  endif()
endfunction()

# Checks every setting of one image (prefix p), so that a bad value stops the configure
# step with a reason, not the build or the run.
function(doorbell_check_settings image p)
  foreach(name AP_SSID AP_SECURITY AP_PASSPHRASE)
    doorbell_effective(${name} ${p} ${name})
  endforeach()
  # The test image's access point may follow the production image's (empty).
  if(p STREQUAL "DOORBELL_TEST" AND "${DOORBELL_TEST_AP_SSID}" STREQUAL "")
    set(ssid_var DOORBELL_AP_SSID)
  else()
    set(ssid_var ${p}_AP_SSID)
  endif()
  if(p STREQUAL "DOORBELL_TEST" AND "${DOORBELL_TEST_AP_PASSPHRASE}" STREQUAL "")
    set(pass_var DOORBELL_AP_PASSPHRASE)
  else()
    set(pass_var ${p}_AP_PASSPHRASE)
  endif()
  doorbell_check_text(${image} ${ssid_var} "${AP_SSID}" 32 "MyHomeNet")
  doorbell_check_match(${image} ${p}_AP_SECURITY "${AP_SECURITY}" "^[0-2]$"
    "must be a security type: 0 open, 1 WEP, 2 WPA/WPA2 personal (the world's access points use 2)" 2)
  doorbell_check_text(${image} ${pass_var} "${AP_PASSPHRASE}" 63 "MyOwnPass11")
  string(LENGTH "${AP_PASSPHRASE}" n)
  if(n LESS 8)
    doorbell_refuse(${image} ${pass_var} "must have 8 to 63 characters (a WPA2 passphrase; it has ${n})" MyOwnPass11)
  endif()
  set(host_re "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$")
  doorbell_check_text(${image} ${p}_NTP_SERVER "${${p}_NTP_SERVER}" 24 ntp.example.net)
  doorbell_check_match(${image} ${p}_NTP_SERVER "${${p}_NTP_SERVER}" "${host_re}"
    "must be a host name (letters, digits, '-' and '.')" ntp.example.net)
  doorbell_check_text(${image} ${p}_GATEWAY_HOST "${${p}_GATEWAY_HOST}" 63 sms.example.com)
  doorbell_check_match(${image} ${p}_GATEWAY_HOST "${${p}_GATEWAY_HOST}" "${host_re}"
    "must be a host name (letters, digits, '-' and '.')" sms.example.com)
  doorbell_check_text(${image} ${p}_CA_FILE "${${p}_CA_FILE}" 15 /cert/orv.crt)
  if(NOT "${${p}_CA_FILE}" MATCHES "^/[A-Za-z0-9._/-]+$" OR "${${p}_CA_FILE}" MATCHES "(^|/)[.][.]?(/|$)")
    doorbell_refuse(${image} ${p}_CA_FILE "= '${${p}_CA_FILE}' must be an absolute path on the device's file system (letters, digits, '.', '_', '-', '/'; no . or .. parts)" /cert/orv.crt)
  endif()
  foreach(name TOKEN_PATH SMS_TARGET)
    doorbell_check_text(${image} ${p}_${name} "${${p}_${name}}" 200 /v1/sms/messages)
    doorbell_check_match(${image} ${p}_${name} "${${p}_${name}}" "^/[!-~]*$"
      "must be a request target: '/' and then printable characters without spaces" /v1/sms/messages)
  endforeach()
  if(${p}_TOKEN_CREDENTIALS AND "${${p}_TOKEN_PATH}" MATCHES "[?#]")
    doorbell_refuse(${image} ${p}_TOKEN_PATH "= '${${p}_TOKEN_PATH}' may hold no query: the client id and secret are added as one" /v1/oauth/token)
  endif()
  doorbell_check_match(${image} ${p}_RECIPIENT "${${p}_RECIPIENT}" "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$"
    "must be a mobile number of ten digits, national format" 0412345678)
  doorbell_check_text(${image} ${p}_MESSAGE "${${p}_MESSAGE}" 900 "'Knock, knock!'")
  if("${${p}_MESSAGE}" MATCHES "[\"\\]")
    doorbell_refuse(${image} ${p}_MESSAGE "= '${${p}_MESSAGE}' may hold no double quote and no backslash (it goes into the SMS's JSON body as it is)" "'Knock, knock!'")
  endif()
  doorbell_check_text(${image} ${p}_APP_TITLE "${${p}_APP_TITLE}" 60 "'Orvanta SMS Door Bell'")
  doorbell_check_text(${image} ${p}_DEVICE_NAME "${${p}_DEVICE_NAME}" 32 TOVELIN_TEST)
  doorbell_check_text(${image} ${p}_OWN_AP_SSID "${${p}_OWN_AP_SSID}" 32 tovelintest01)
  doorbell_check_text(${image} ${p}_AP_DOMAIN_NAME "${${p}_AP_DOMAIN_NAME}" 31 tovelin.example.net)
  foreach(pair "CLIENT_ID;Qz3TnVb8LpR2kWc6YhJ4sDf9GmX1aEo7" "CLIENT_SECRET;Rk5pNc2TyW8bLq3J")
    list(GET pair 0 name)
    list(GET pair 1 example)
    # They go into the token request's query as they are.
    if(NOT "${${p}_${name}}" MATCHES "^[A-Za-z0-9]+$")
      doorbell_refuse(${image} ${p}_${name} "must be letters and digits only" ${example})
    endif()
  endforeach()
  if(NOT "${${p}_RESPONSE_DEADLINE_S}" MATCHES "^[1-9][0-9]*$" OR "${${p}_RESPONSE_DEADLINE_S}" GREATER 3600)
    doorbell_refuse(${image} ${p}_RESPONSE_DEADLINE_S "= '${${p}_RESPONSE_DEADLINE_S}' must be 1 to 3600 seconds" 30)
  endif()
  # Hours from -23 to 23, the minutes (0 to 59) on the same side of UTC. "-0" would put
  # the minutes behind UTC with no hour to say so: no zone lies there.
  set(hr "${${p}_GMT_DIFF_HR}")
  set(min "${${p}_GMT_DIFF_MIN}")
  if(NOT hr MATCHES "^[+-]?[0-9]+$" OR hr MATCHES "^-0+$" OR hr GREATER 23 OR hr LESS -23)
    doorbell_refuse(${image} ${p}_GMT_DIFF_HR "= '${hr}' must be hours from UTC, 0 to 23 ahead or -1 to -23 behind (New York: -5, Sydney: 10)" -5)
  endif()
  if(NOT min MATCHES "^[0-9]+$" OR min GREATER 59)
    doorbell_refuse(${image} ${p}_GMT_DIFF_MIN "= '${min}' must be 0 to 59 minutes, on the side of UTC that ${p}_GMT_DIFF_HR gives (UTC-3:30: -3 and 30; UTC+5:45: 5 and 45)" 30)
  endif()
endfunction()

# Both images meet one world, which has one passphrase per access point.
function(doorbell_check_shared_access_point)
  doorbell_effective(ssid DOORBELL_TEST AP_SSID)
  doorbell_effective(pass DOORBELL_TEST AP_PASSPHRASE)
  doorbell_effective(sec DOORBELL_TEST AP_SECURITY)
  if(ssid STREQUAL "${DOORBELL_AP_SSID}" AND NOT (pass STREQUAL "${DOORBELL_AP_PASSPHRASE}" AND sec STREQUAL "${DOORBELL_AP_SECURITY}"))
    message(FATAL_ERROR "doorbell-test: settings DOORBELL_TEST_AP_PASSPHRASE and DOORBELL_TEST_AP_SECURITY "
      "give access point '${ssid}' another passphrase or security type than DOORBELL_AP_PASSPHRASE and "
      "DOORBELL_AP_SECURITY; one access point has one passphrase. Leave them empty to follow the "
      "production image (-DDOORBELL_TEST_AP_PASSPHRASE= -DDOORBELL_TEST_AP_SECURITY=), or give the test "
      "image an access point of its own, for example -DDOORBELL_TEST_AP_SSID=BN-test")
  endif()
endfunction()

# Writes <outdir>/doorbell_settings.h for image "doorbell" or "doorbell-test".
function(doorbell_generate_settings image outdir)
  if(image STREQUAL "doorbell")
    set(p DOORBELL)
  else()
    set(p DOORBELL_TEST)
  endif()
  doorbell_check_settings(${image} ${p})
  doorbell_check_shared_access_point()
  set(RESPONSE_DEADLINE_S "${${p}_RESPONSE_DEADLINE_S}")
  if(NOT "${${p}_DELIVERY_WINDOW_S}" MATCHES "^[1-9][0-9]*$" OR "${${p}_DELIVERY_WINDOW_S}" LESS 10 OR
     "${${p}_DELIVERY_WINDOW_S}" GREATER 86400)
    message(FATAL_ERROR "${image}: setting ${p}_DELIVERY_WINDOW_S must be 10 to 86400 seconds, for example -D${p}_DELIVERY_WINDOW_S=600")
  endif()
  if(NOT "${${p}_RETRY_MIN_MS}" MATCHES "^[1-9][0-9]*$" OR "${${p}_RETRY_MIN_MS}" LESS 10 OR
     "${${p}_RETRY_MIN_MS}" GREATER 600000 OR NOT "${${p}_RETRY_MAX_MS}" MATCHES "^[1-9][0-9]*$" OR
     "${${p}_RETRY_MAX_MS}" LESS "${${p}_RETRY_MIN_MS}" OR "${${p}_RETRY_MAX_MS}" GREATER 3600000)
    message(FATAL_ERROR "${image}: settings ${p}_RETRY_MIN_MS (10 to 600000) and ${p}_RETRY_MAX_MS "
      "(RETRY_MIN_MS to 3600000) must be milliseconds, for example -D${p}_RETRY_MIN_MS=2000 -D${p}_RETRY_MAX_MS=60000")
  endif()
  if(NOT "${${p}_WATCHDOG_S}" MATCHES "^[1-9][0-9]*$" OR "${${p}_WATCHDOG_S}" GREATER 3600)
    message(FATAL_ERROR "${image}: setting ${p}_WATCHDOG_S must be seconds, at most 3600, for example -D${p}_WATCHDOG_S=120")
  endif()
  math(EXPR longest_wait_s "${${p}_RETRY_MAX_MS} / 1000")
  math(EXPR longest_step_s "${${p}_RESPONSE_DEADLINE_S} + 20")
  if(NOT "${${p}_WATCHDOG_S}" GREATER longest_wait_s OR NOT "${${p}_WATCHDOG_S}" GREATER longest_step_s)
    message(FATAL_ERROR "${image}: setting ${p}_WATCHDOG_S must be more than the longest back-off "
      "(${longest_wait_s} s) and than one gateway answer with its connection (${longest_step_s} s)")
  endif()
  set(WATCHDOG_S "${${p}_WATCHDOG_S}")
  set(DELIVERY_WINDOW_S "${${p}_DELIVERY_WINDOW_S}")
  set(RETRY_MIN_MS "${${p}_RETRY_MIN_MS}")
  set(RETRY_MAX_MS "${${p}_RETRY_MAX_MS}")
  if(${p}_TOKEN_CREDENTIALS)
    set(target "${${p}_TOKEN_PATH}?client_id=${${p}_CLIENT_ID}&client_secret=${${p}_CLIENT_SECRET}&grant_type=client_credentials&scope=SMS")
  else()
    set(target "${${p}_TOKEN_PATH}")
  endif()
  foreach(v AP_SSID AP_PASSPHRASE NTP_SERVER GATEWAY_HOST CA_FILE SMS_TARGET RECIPIENT
            MESSAGE APP_TITLE DEVICE_NAME OWN_AP_SSID AP_DOMAIN_NAME)
    doorbell_effective(value ${p} ${v})
    doorbell_c_literal(L_${v} "${value}")
  endforeach()
  doorbell_c_literal(L_TOKEN_TARGET "${target}")
  doorbell_c_literal(L_IMAGE "${image}")
  doorbell_effective(SECURITY ${p} AP_SECURITY)
  math(EXPR GMT_HR "${${p}_GMT_DIFF_HR}")
  math(EXPR GMT_MIN "${${p}_GMT_DIFF_MIN}")
  # The offset in seconds, for those who compare against the device's local time.
  if(GMT_HR LESS 0)
    math(EXPR LOCAL_OFFSET_S "${GMT_HR} * 3600 - ${GMT_MIN} * 60")
  else()
    math(EXPR LOCAL_OFFSET_S "${GMT_HR} * 3600 + ${GMT_MIN} * 60")
  endif()
  # It holds the passphrase and the client secret: for its owner only.
  configure_file(${DOORBELL_CMAKE_DIR}/doorbell_settings.h.in ${outdir}/doorbell_settings.h @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

# JSON string literal of a CMake value.
function(doorbell_json_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The settings of both images in one file next to the images, doorbell-settings.json,
# for whatever runs them: the tests, run.sh, the budget report and the benchmark make
# their worlds from it (`doorbell-world create W --settings FILE`, `run W --settings FILE`).
# It holds the passphrase and the client secret, as does the CMake cache: both files are
# for their owner only, and so is the build directory, whose images hold them too.
function(doorbell_write_settings_file)
  set(keys AP_SSID AP_SECURITY AP_PASSPHRASE NTP_SERVER GMT_DIFF_HR GMT_DIFF_MIN GATEWAY_HOST CA_FILE
           TOKEN_PATH TOKEN_CREDENTIALS SMS_TARGET RECIPIENT MESSAGE APP_TITLE DEVICE_NAME OWN_AP_SSID
           AP_DOMAIN_NAME CLIENT_ID CLIENT_SECRET RESPONSE_DEADLINE_S DELIVERY_WINDOW_S RETRY_MIN_MS RETRY_MAX_MS WATCHDOG_S)
  set(text "{\n")
  set(image_sep "")
  foreach(pair "doorbell;DOORBELL" "doorbell-test;DOORBELL_TEST")
    list(GET pair 0 image)
    list(GET pair 1 p)
    string(APPEND text "${image_sep}  \"${image}\": {\n")
    set(sep "")
    foreach(k ${keys})
      string(TOLOWER "${k}" name)
      if(k STREQUAL "TOKEN_CREDENTIALS")
        if(${p}_${k})
          set(v true)
        else()
          set(v false)
        endif()
      else()
        doorbell_effective(value ${p} ${k})
        if(k MATCHES "^(AP_SECURITY|GMT_DIFF_HR|GMT_DIFF_MIN|RESPONSE_DEADLINE_S|DELIVERY_WINDOW_S|RETRY_MIN_MS|RETRY_MAX_MS|WATCHDOG_S)$" AND "${value}" MATCHES "^[+-]?[0-9]+$")
          math(EXPR v "${value}")
        else()
          doorbell_json_literal(v "${value}")
        endif()
      endif()
      string(APPEND text "${sep}    \"${name}\": ${v}")
      set(sep ",\n")
    endforeach()
    string(APPEND text "\n  }")
    set(image_sep ",\n")
  endforeach()
  string(APPEND text "\n}\n")
  set(DOORBELL_SETTINGS_TEXT "${text}")
  configure_file(${DOORBELL_CMAKE_DIR}/doorbell-settings.json.in ${PROJECT_BINARY_DIR}/doorbell-settings.json
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  # The same as an initial cache (cmake -C), so another build of these sources, the
  # cross build of the budget report, can take this build's settings.
  set(cache "# Generated from this build's settings; for cmake -C.\n")
  get_cmake_property(all CACHE_VARIABLES)
  foreach(v ${all})
    if(v MATCHES "^DOORBELL_(TEST_)?([A-Z_]+)$" AND CMAKE_MATCH_2 IN_LIST keys)
      get_property(type CACHE ${v} PROPERTY TYPE)
      set(value "${${v}}")
      string(REPLACE "\\" "\\\\" value "${value}")
      string(REPLACE "\"" "\\\"" value "${value}")
      string(REPLACE "$" "\\$" value "${value}")
      string(APPEND cache "set(${v} \"${value}\" CACHE ${type} \"\" FORCE)\n")
    endif()
  endforeach()
  set(DOORBELL_SETTINGS_TEXT "${cache}")
  configure_file(${DOORBELL_CMAKE_DIR}/doorbell-settings.json.in ${PROJECT_BINARY_DIR}/doorbell-settings.cmake
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

if(NOT PROJECT_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)  # never the sources of an in-tree build
  file(CHMOD ${PROJECT_BINARY_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # CMake writes its cache at the end of each configure, the first one included, as a
  # new file with the umask's mode. A default ACL on the build directory makes every
  # file created in it from now on its owner's only (0600, 0700 for programs and
  # folders), whatever the umask: the cache is 0600 from the first configure.
  find_program(DOORBELL_SETFACL setfacl)
  mark_as_advanced(DOORBELL_SETFACL)
  set(private_by_default NO)
  if(DOORBELL_SETFACL)
    execute_process(COMMAND ${DOORBELL_SETFACL} -d -m u::rwx,g::---,o::--- ${PROJECT_BINARY_DIR}
      RESULT_VARIABLE acl_result ERROR_VARIABLE acl_error OUTPUT_QUIET)
    if(acl_result EQUAL 0)
      set(private_by_default YES)
    else()
      message(STATUS "No default ACL on ${PROJECT_BINARY_DIR} (${acl_error}); CMakeCache.txt is narrowed to 0600 by the build")
    endif()
  else()
    message(STATUS "setfacl not found (Debian package acl); CMakeCache.txt is narrowed to 0600 by the build")
  endif()
  if(EXISTS ${PROJECT_BINARY_DIR}/CMakeCache.txt)
    file(CHMOD ${PROJECT_BINARY_DIR}/CMakeCache.txt PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endif()
doorbell_write_settings_file()
# Without the default ACL, CMake rewrites its cache after every configure with the
# umask's mode: a build step narrows it again whenever it changed.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/CMakeFiles/cache-private.stamp
  COMMAND ${CMAKE_COMMAND} -DFILE=${PROJECT_BINARY_DIR}/CMakeCache.txt -P ${DOORBELL_CMAKE_DIR}/private_file.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/CMakeFiles/cache-private.stamp
  DEPENDS ${PROJECT_BINARY_DIR}/CMakeCache.txt
  COMMENT "CMakeCache.txt: for its owner only")
add_custom_target(doorbell_private_cache ALL DEPENDS ${PROJECT_BINARY_DIR}/CMakeFiles/cache-private.stamp)
