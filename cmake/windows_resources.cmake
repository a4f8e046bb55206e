# Version resource and application manifest for the Windows executables.
# Included once from the top CMakeLists.txt; each exe calls
# uacflash_windows_resources(TARGET "description") with one line.
if(WIN32)
  # windres, named by the toolchain file (cmake/mingw-*.cmake).
  enable_language(RC)
endif()

set(UACFLASH_WINDOWS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows)
cmake_path(NORMAL_PATH UACFLASH_WINDOWS_PACKAGING_DIR)

function(uacflash_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(UACFLASH_RC_DESCRIPTION "${description}")
  set(UACFLASH_RC_INTERNAL_NAME "${target}")
  set(UACFLASH_RC_ORIGINAL_FILENAME "${target}.exe")
  set(UACFLASH_RC_MANIFEST "${UACFLASH_WINDOWS_PACKAGING_DIR}/uacflash.manifest")
  # The fixed version fields take four numbers; a missing tweak is 0.
  set(UACFLASH_RC_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
  set(UACFLASH_RC_VERSION_MINOR ${PROJECT_VERSION_MINOR})
  set(UACFLASH_RC_VERSION_PATCH ${PROJECT_VERSION_PATCH})
  set(UACFLASH_RC_VERSION_TWEAK ${PROJECT_VERSION_TWEAK})
  foreach(part MINOR PATCH TWEAK)
    if("${UACFLASH_RC_VERSION_${part}}" STREQUAL "")
      set(UACFLASH_RC_VERSION_${part} 0)
    endif()
  endforeach()
  set(UACFLASH_RC_VERSION "${PROJECT_VERSION}")

  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${UACFLASH_WINDOWS_PACKAGING_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The manifest is pulled in by windres, which CMake cannot see.
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${UACFLASH_RC_MANIFEST})
endfunction()
