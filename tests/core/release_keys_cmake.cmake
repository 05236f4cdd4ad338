# The CMake check of PELMORADIN_RELEASE_KEYS (cmake/release_keys.cmake),
# with keys that openssl makes in WORK (cmake -DWORK=... -P this file):
# P-256 public keys are taken, with the key id openssl's DER gives; every
# other file fails configure with a message naming it. Each case runs in a
# CMake of its own, as a configure would: a refusal ends it.
cmake_minimum_required(VERSION 3.25)
if(NOT CASE)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  function(openssl)
    execute_process(COMMAND openssl ${ARGN} WORKING_DIRECTORY ${WORK} ERROR_QUIET
                    COMMAND_ERROR_IS_FATAL ANY)
  endfunction()
  openssl(ecparam -name prime256v1 -genkey -noout -out a.key)
  openssl(ec -in a.key -pubout -out a.pub)
  openssl(ecparam -name prime256v1 -genkey -noout -out b.key)
  openssl(ec -in b.key -pubout -out b.pub)
  openssl(ec -in a.key -pubout -conv_form compressed -out compressed.pub)
  openssl(ecparam -name secp384r1 -genkey -noout -out p384.key)
  openssl(ec -in p384.key -pubout -out p384.pub)
  openssl(genpkey -algorithm ed25519 -out ed25519.key)
  openssl(pkey -in ed25519.key -pubout -out ed25519.pub)
  openssl(pkey -pubin -in a.pub -outform DER -out a.der)
  openssl(pkey -pubin -in b.pub -outform DER -out b.der)
  file(SHA256 ${WORK}/a.der _idA)
  file(SHA256 ${WORK}/b.der _idB)
  file(WRITE ${WORK}/damaged.pub "-----BEGIN PUBLIC KEY-----\nnot*base64\n-----END PUBLIC KEY-----\n")
  # files | expected: "ok <ids>" or the text the refusal holds
  set(_cases
    "a.pub|ok ${_idA}"
    "a.pub,b.pub|ok ${_idA},${_idB}"
    "none|ok "
    "missing.pub|missing.pub: no such file"
    "a.pub,a.pub|a.pub: the same key twice"
    "a.key|a.key: no PEM \"PUBLIC KEY\" block"
    "compressed.pub|compressed.pub: not a P-256 public key with an uncompressed point"
    "p384.pub|p384.pub: not a P-256 public key with an uncompressed point"
    "ed25519.pub|ed25519.pub: not a P-256 public key with an uncompressed point"
    "damaged.pub|damaged.pub: no PEM \"PUBLIC KEY\" block")
  set(_wrong "")
  foreach(_case IN LISTS _cases)
    string(REPLACE "|" ";" _parts "${_case}")
    list(GET _parts 0 _files)
    list(GET _parts 1 _expected)
    string(REPLACE "," ";" _files "${_files}")
    execute_process(COMMAND ${CMAKE_COMMAND} "-DCASE=${_files}" -DWORK=${WORK}
                            -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
    if(_expected MATCHES "^ok ")
      if(NOT _status EQUAL 0 OR NOT _out STREQUAL "${_expected}\n")
        string(APPEND _wrong "  ${_files}: expected '${_expected}', got '${_out}' ${_err}\n")
      endif()
    elseif(_status EQUAL 0 OR NOT _err MATCHES "PELMORADIN_RELEASE_KEYS: ")
      string(APPEND _wrong "  ${_files}: expected a refusal, got '${_out}' ${_err}\n")
    else()
      string(FIND "${_err}" "${_expected}" _at)
      if(_at LESS 0)
        string(APPEND _wrong "  ${_files}: expected '${_expected}' in '${_err}'\n")
      endif()
    endif()
  endforeach()
  if(_wrong)
    message(FATAL_ERROR "the release key check disagrees:\n${_wrong}")
  endif()
  return()
endif()
# One case: the check as configure runs it, from WORK.
set(CMAKE_SOURCE_DIR ${WORK})
set(CMAKE_BINARY_DIR ${WORK}/build)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/release_keys.cmake)
if(CASE STREQUAL "none")
  set(CASE "")
endif()
pelmoradin_release_keys(PELMORADIN_RELEASE_KEYS "${CASE}" _entries _ids)
string(REPLACE ";" "," _ids "${_ids}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "ok ${_ids}")
