# libmosquitto, the MQTT client library, as the imported target kv3::mosquitto,
# and OpenSSL, whose TLS context the publisher makes itself (so that it trusts
# the system's certificates on Windows too).
# On Linux it is Debian's shared library, on Debian's OpenSSL. In the
# MinGW cross build it is the static archive scripts/build-windows-deps makes,
# TLS included: a user of it must define LIBMOSQUITTO_STATIC (else mosquitto.h
# declares every function dllimport) and link what the archive needs besides:
# the static OpenSSL, winpthreads (its network thread) and Winsock.
find_path(MOSQUITTO_INCLUDE_DIR mosquitto.h)
find_library(MOSQUITTO_LIBRARY NAMES mosquitto_static mosquitto)
if(NOT MOSQUITTO_INCLUDE_DIR OR NOT MOSQUITTO_LIBRARY)
  message(FATAL_ERROR "libmosquitto not found: scripts/install-deps installs libmosquitto-dev "
                      "(for Windows, scripts/build-windows-deps builds it)")
endif()
add_library(kv3::mosquitto UNKNOWN IMPORTED)
set_target_properties(kv3::mosquitto PROPERTIES IMPORTED_LOCATION "${MOSQUITTO_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${MOSQUITTO_INCLUDE_DIR}")
get_filename_component(kv3_mosquitto_name "${MOSQUITTO_LIBRARY}" NAME_WE)
if(kv3_mosquitto_name MATCHES "mosquitto_static$")
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL 3 REQUIRED)  # FindOpenSSL adds ws2_32 and crypt32 for a static one on Windows
if(kv3_mosquitto_name MATCHES "mosquitto_static$")
  set_property(TARGET kv3::mosquitto PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC)
  set_property(TARGET kv3::mosquitto PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL OpenSSL::Crypto Threads::Threads
               $<$<PLATFORM_ID:Windows>:ws2_32>)
endif()
