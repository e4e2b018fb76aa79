cmake_policy(VERSION 3.20)
# Lists the dynamic symbols a library defines and fails on anything that is
# not one of its exports: by default libvesk_native's eleven; another
# library passes its own list as EXPECTED.
set(vesk_native_exports
  vesk_delta_transpose
  vesk_inverse_delta_transpose
  vesk_structured_text_decode
  vesk_structured_text_decode_channels
  vesk_structured_text_decoder_create
  vesk_structured_text_decoder_finish
  vesk_structured_text_decoder_free
  vesk_structured_text_decoder_update
  vesk_structured_text_encode
  vesk_structured_text_split_channels
  vesk_structured_text_zstd_decode
)
if(DEFINED EXPECTED)
  set(expected ${EXPECTED})
else()
  set(expected ${vesk_native_exports})
endif()
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  # The version node itself is an absolute symbol, not code.
  if(name MATCHES "^(VESK_NATIVE|VESKC)_[0-9]")
    continue()
  endif()
  list(APPEND found ${name})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${found}")
endif()
message(STATUS "exports: ${found}")
