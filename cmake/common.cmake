# Flags and helpers shared by every folder.

# Warnings for all project code.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wcast-qual -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)

# The interfaces the firmware stands on.
add_library(platform_interface INTERFACE)
target_include_directories(platform_interface INTERFACE ${PROJECT_SOURCE_DIR}/platform/include)

# jsmn is header-only; a copy of its header in the build tree reaches the firmware
# (and the cross compiler) without the host's include directories.
find_file(DOORBELL_JSMN_HEADER jsmn.h PATHS /usr/include REQUIRED NO_CMAKE_FIND_ROOT_PATH)
configure_file(${DOORBELL_JSMN_HEADER} ${PROJECT_BINARY_DIR}/third_party/jsmn/jsmn.h COPYONLY)
add_library(jsmn_header INTERFACE)
target_include_directories(jsmn_header SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/third_party/jsmn)

# What every firmware translation unit is compiled with: no exceptions, no RTTI and,
# on the host, the firmware's heap calls redirected to the platform's arena.
add_library(firmware_options INTERFACE)
target_compile_options(firmware_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
target_link_libraries(firmware_options INTERFACE project_warnings platform_interface)
if(DOORBELL_TARGET STREQUAL "host")
  target_compile_options(firmware_options INTERFACE
    -include ${PROJECT_SOURCE_DIR}/platform/host/include/firmware_heap_redirect.h)
endif()

# The firmware's event callbacks, which a network-processor driver calls by name. A driver
# library asks for them from the start of the link (-u), so they come from the firmware's
# archive, read before the driver's, and the archives are read once each, in the order
# firmware, HTTP client, driver, platform.
set(DOORBELL_NETPROC_CALLBACKS SimpleLinkWlanEventHandler SimpleLinkNetAppEventHandler
  SimpleLinkSockEventHandler SimpleLinkGeneralEventHandler)
list(TRANSFORM DOORBELL_NETPROC_CALLBACKS PREPEND "-Wl,--undefined=" OUTPUT_VARIABLE DOORBELL_NETPROC_CALLBACK_FLAGS)

# An image: the firmware of one configuration linked with the host platform.
function(doorbell_add_image image)
  add_executable(${image} $<TARGET_OBJECTS:fw_main_${image}>)
  target_link_libraries(${image} PRIVATE host_program
    fw_app_${image} httpcli host_netproc host_support)
  target_link_libraries(${image} PRIVATE project_warnings)
endfunction()
