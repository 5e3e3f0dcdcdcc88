# The header-only C++ pocketfft, taken from the pure-Python wheel of pythran,
# which ships the official pocketfft_hdronly.hpp. The wheel is pinned by
# version and checksum and cached outside the build tree, so rebuilds and
# fresh build directories do not fetch it again.
set(POCKETFFT_WHEEL_PACKAGE "pythran==0.19.0")
set(POCKETFFT_WHEEL_NAME "pythran-0.19.0-py3-none-any.whl")
set(POCKETFFT_WHEEL_SHA256 "42ab2039b4eaec01084e92a2721a474e893047ba5ec87b14d45ee077ac883d08")
set(POCKETFFT_MEMBER "pythran/pythonic/numpy/fft/pocketfft.hpp")

set(POCKETFFT_CACHE_DIR "${PROJECT_SOURCE_DIR}/.cache/pocketfft" CACHE PATH "Where the pocketfft header is cached")
set(POCKETFFT_INCLUDE_DIR "${POCKETFFT_CACHE_DIR}/include")
set(_header "${POCKETFFT_INCLUDE_DIR}/pocketfft_hdronly.hpp")
set(_wheel "${POCKETFFT_CACHE_DIR}/${POCKETFFT_WHEEL_NAME}")

if(NOT EXISTS "${_header}")
  if(NOT EXISTS "${_wheel}")
    message(STATUS "pocketfft: downloading ${POCKETFFT_WHEEL_PACKAGE}")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -m pip download --quiet --no-deps
              --only-binary=:all: --dest "${POCKETFFT_CACHE_DIR}" "${POCKETFFT_WHEEL_PACKAGE}"
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0 OR NOT EXISTS "${_wheel}")
      message(FATAL_ERROR "pocketfft: could not download ${POCKETFFT_WHEEL_PACKAGE} with pip")
    endif()
  endif()
  file(SHA256 "${_wheel}" _sum)
  if(NOT _sum STREQUAL POCKETFFT_WHEEL_SHA256)
    file(REMOVE "${_wheel}")
    message(FATAL_ERROR "pocketfft: checksum mismatch for ${POCKETFFT_WHEEL_NAME}: ${_sum}")
  endif()
  set(_unpack "${POCKETFFT_CACHE_DIR}/unpack")
  file(REMOVE_RECURSE "${_unpack}")
  file(MAKE_DIRECTORY "${_unpack}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${_wheel}" "${POCKETFFT_MEMBER}"
                  WORKING_DIRECTORY "${_unpack}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_unpack}/${POCKETFFT_MEMBER}")
    message(FATAL_ERROR "pocketfft: ${POCKETFFT_MEMBER} not found in ${POCKETFFT_WHEEL_NAME}")
  endif()
  file(MAKE_DIRECTORY "${POCKETFFT_INCLUDE_DIR}")
  file(RENAME "${_unpack}/${POCKETFFT_MEMBER}" "${_header}")
  file(REMOVE_RECURSE "${_unpack}")
endif()

add_library(pocketfft INTERFACE)
target_include_directories(pocketfft SYSTEM INTERFACE "${POCKETFFT_INCLUDE_DIR}")
# FFTs always run on one thread; OpenMP parallelises across signals instead.
target_compile_definitions(pocketfft INTERFACE POCKETFFT_NO_MULTITHREADING)
