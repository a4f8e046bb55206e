# Header-only libraries from the build machine's /usr/include, for the pool
# (nlohmann-json) and the tool (CLI11 too, and RapidJSON for report, which
# reads a million log lines in a couple of seconds). A cross build must not
# search /usr/include itself (it holds the host's C library), so only these
# folders are made visible, through a folder of links: UACFLASH_THIRD_PARTY,
# empty when one is missing.
find_path(UACFLASH_CLI11_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
find_path(UACFLASH_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
find_path(UACFLASH_RAPIDJSON_DIR rapidjson/document.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
set(UACFLASH_THIRD_PARTY "")
if(UACFLASH_CLI11_DIR AND UACFLASH_JSON_DIR AND UACFLASH_RAPIDJSON_DIR)
  set(UACFLASH_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party)
  file(MAKE_DIRECTORY ${UACFLASH_THIRD_PARTY})
  file(CREATE_LINK ${UACFLASH_CLI11_DIR}/CLI ${UACFLASH_THIRD_PARTY}/CLI SYMBOLIC)
  file(CREATE_LINK ${UACFLASH_JSON_DIR}/nlohmann ${UACFLASH_THIRD_PARTY}/nlohmann SYMBOLIC)
  file(CREATE_LINK ${UACFLASH_RAPIDJSON_DIR}/rapidjson ${UACFLASH_THIRD_PARTY}/rapidjson SYMBOLIC)
else()
  # The updater builds without them (scripts/demo on a bare machine).
  message(WARNING "uactool is not built: it needs CLI11, nlohmann-json and RapidJSON (Debian: libcli11-dev "
                  "nlohmann-json3-dev rapidjson-dev)")
endif()
