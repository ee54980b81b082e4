# Build-time settings of the two images. Each is a cache variable per image, with the
# documented example value as its default; override them in CMakeUserPresets.json
# (never committed) or with -D on the configure line, e.g.
#   cmake --preset host -DDOORBELL_RECIPIENT=0498765432
# The firmware reads them from one generated header, doorbell_settings.h.

function(doorbell_setting prefix name type default doc)
  set(${prefix}_${name} "${default}" CACHE ${type} "${doc}")
endfunction()

foreach(prefix DOORBELL DOORBELL_TEST)
  doorbell_setting(${prefix} AP_SSID STRING "BN" "Access point SSID")
  doorbell_setting(${prefix} AP_SECURITY STRING "2" "Access point security type (2 = WPA/WPA2 personal)")
  doorbell_setting(${prefix} AP_PASSPHRASE STRING "HarbourLk42" "Access point passphrase")
  doorbell_setting(${prefix} NTP_SERVER STRING "ntp.example.net" "NTP server host name (at most 24 characters)")
  doorbell_setting(${prefix} GMT_DIFF_HR STRING "10" "Local time offset ahead of UTC, hours")
  doorbell_setting(${prefix} GMT_DIFF_MIN STRING "0" "Local time offset ahead of UTC, minutes")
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

function(doorbell_check_length image name value max)
  string(LENGTH "${value}" n)
  if(n GREATER ${max} OR n EQUAL 0)
    message(FATAL_ERROR "${image}: setting ${name} = '${value}' must have 1 to ${max} characters")
  endif()
endfunction()

# Writes <outdir>/doorbell_settings.h for image "doorbell" or "doorbell-test".
function(doorbell_generate_settings image outdir)
  if(image STREQUAL "doorbell")
    set(p DOORBELL)
  else()
    set(p DOORBELL_TEST)
  endif()
  doorbell_check_length(${image} ${p}_NTP_SERVER "${${p}_NTP_SERVER}" 24)
  doorbell_check_length(${image} ${p}_CA_FILE "${${p}_CA_FILE}" 15)
  doorbell_check_length(${image} ${p}_AP_DOMAIN_NAME "${${p}_AP_DOMAIN_NAME}" 31)
  doorbell_check_length(${image} ${p}_AP_SSID "${${p}_AP_SSID}" 32)
  doorbell_check_length(${image} ${p}_AP_PASSPHRASE "${${p}_AP_PASSPHRASE}" 63)
  doorbell_check_length(${image} ${p}_GATEWAY_HOST "${${p}_GATEWAY_HOST}" 63)
  if(NOT "${${p}_RESPONSE_DEADLINE_S}" MATCHES "^[1-9][0-9]*$" OR "${${p}_RESPONSE_DEADLINE_S}" GREATER 3600)
    message(FATAL_ERROR "${image}: setting ${p}_RESPONSE_DEADLINE_S must be 1 to 3600 seconds")
  endif()
  set(RESPONSE_DEADLINE_S "${${p}_RESPONSE_DEADLINE_S}")
  if(NOT "${${p}_DELIVERY_WINDOW_S}" MATCHES "^[1-9][0-9]*$" OR "${${p}_DELIVERY_WINDOW_S}" LESS 10 OR
     "${${p}_DELIVERY_WINDOW_S}" GREATER 86400)
    message(FATAL_ERROR "${image}: setting ${p}_DELIVERY_WINDOW_S must be 10 to 86400 seconds")
  endif()
  if(NOT "${${p}_RETRY_MIN_MS}" MATCHES "^[1-9][0-9]*$" OR "${${p}_RETRY_MIN_MS}" LESS 10 OR
     "${${p}_RETRY_MIN_MS}" GREATER 600000 OR NOT "${${p}_RETRY_MAX_MS}" MATCHES "^[1-9][0-9]*$" OR
     "${${p}_RETRY_MAX_MS}" LESS "${${p}_RETRY_MIN_MS}" OR "${${p}_RETRY_MAX_MS}" GREATER 3600000)
    message(FATAL_ERROR "${image}: settings ${p}_RETRY_MIN_MS (10 to 600000) and ${p}_RETRY_MAX_MS "
      "(RETRY_MIN_MS to 3600000) must be milliseconds")
  endif()
  if(NOT "${${p}_WATCHDOG_S}" MATCHES "^[1-9][0-9]*$" OR "${${p}_WATCHDOG_S}" GREATER 3600)
    message(FATAL_ERROR "${image}: setting ${p}_WATCHDOG_S must be seconds, at most 3600")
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
  # The firmware takes the offset as unsigned hours and minutes ahead of UTC: a sign
  # would wrap to hundreds of hours.
  if(NOT "${${p}_GMT_DIFF_HR}" MATCHES "^[0-9]+$" OR "${${p}_GMT_DIFF_HR}" GREATER 23 OR
     NOT "${${p}_GMT_DIFF_MIN}" MATCHES "^[0-9]+$" OR "${${p}_GMT_DIFF_MIN}" GREATER 59)
    message(FATAL_ERROR "${image}: settings ${p}_GMT_DIFF_HR = '${${p}_GMT_DIFF_HR}' and ${p}_GMT_DIFF_MIN = "
      "'${${p}_GMT_DIFF_MIN}' must be 0 to 23 hours and 0 to 59 minutes ahead of UTC")
  endif()
  if(NOT "${${p}_RECIPIENT}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${image}: setting ${p}_RECIPIENT must be digits")
  endif()
  if(${p}_TOKEN_CREDENTIALS)
    set(target "${${p}_TOKEN_PATH}?client_id=${${p}_CLIENT_ID}&client_secret=${${p}_CLIENT_SECRET}&grant_type=client_credentials&scope=SMS")
  else()
    set(target "${${p}_TOKEN_PATH}")
  endif()
  foreach(v AP_SSID AP_PASSPHRASE NTP_SERVER GATEWAY_HOST CA_FILE SMS_TARGET RECIPIENT
            MESSAGE APP_TITLE DEVICE_NAME OWN_AP_SSID AP_DOMAIN_NAME)
    doorbell_c_literal(L_${v} "${${p}_${v}}")
  endforeach()
  doorbell_c_literal(L_TOKEN_TARGET "${target}")
  doorbell_c_literal(L_IMAGE "${image}")
  set(SECURITY "${${p}_AP_SECURITY}")
  set(GMT_HR "${${p}_GMT_DIFF_HR}")
  set(GMT_MIN "${${p}_GMT_DIFF_MIN}")
  # It holds the passphrase and the client secret: for its owner only.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/doorbell_settings.h.in ${outdir}/doorbell_settings.h @ONLY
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
      elseif(k MATCHES "^(AP_SECURITY|GMT_DIFF_HR|GMT_DIFF_MIN|RESPONSE_DEADLINE_S|DELIVERY_WINDOW_S|RETRY_MIN_MS|RETRY_MAX_MS|WATCHDOG_S)$" AND "${${p}_${k}}" MATCHES "^-?[0-9]+$")
        math(EXPR v "${${p}_${k}}")
      else()
        doorbell_json_literal(v "${${p}_${k}}")
      endif()
      string(APPEND text "${sep}    \"${name}\": ${v}")
      set(sep ",\n")
    endforeach()
    string(APPEND text "\n  }")
    set(image_sep ",\n")
  endforeach()
  string(APPEND text "\n}\n")
  set(DOORBELL_SETTINGS_TEXT "${text}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/doorbell-settings.json.in ${PROJECT_BINARY_DIR}/doorbell-settings.json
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
  configure_file(${PROJECT_SOURCE_DIR}/cmake/doorbell-settings.json.in ${PROJECT_BINARY_DIR}/doorbell-settings.cmake
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

if(NOT PROJECT_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)  # never the sources of an in-tree build
  file(CHMOD ${PROJECT_BINARY_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
doorbell_write_settings_file()
# CMake rewrites its cache after every configure, with the umask's mode: a build step
# narrows it again whenever it changed.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/CMakeFiles/cache-private.stamp
  COMMAND ${CMAKE_COMMAND} -DFILE=${PROJECT_BINARY_DIR}/CMakeCache.txt -P ${PROJECT_SOURCE_DIR}/cmake/private_file.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/CMakeFiles/cache-private.stamp
  DEPENDS ${PROJECT_BINARY_DIR}/CMakeCache.txt
  COMMENT "CMakeCache.txt: for its owner only")
add_custom_target(doorbell_private_cache ALL DEPENDS ${PROJECT_BINARY_DIR}/CMakeFiles/cache-private.stamp)
