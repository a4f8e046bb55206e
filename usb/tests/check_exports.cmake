# The library exports the driver's twelve entry points, the card-in-use switch, and nothing else.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_@.]*\n" names "${symbols}")
set(exported "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  list(APPEND exported "${name}")
endforeach()
list(SORT exported)
set(expected
  TUSBAUDIO_AudioControlRequestGet TUSBAUDIO_AudioControlRequestSet TUSBAUDIO_CloseDevice
  TUSBAUDIO_EnumerateDevices TUSBAUDIO_GetApiVersion TUSBAUDIO_GetCurrentSampleRate
  TUSBAUDIO_GetDeviceCount TUSBAUDIO_GetDeviceProperties TUSBAUDIO_OpenDeviceByIndex
  TUSBAUDIO_RegisterPnpNotification TUSBAUDIO_StatusCodeStringW TUSBAUDIO_UnregisterPnpNotification
  UACFLASH_AllowCardInUse)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported: ${exported}")
endif()
