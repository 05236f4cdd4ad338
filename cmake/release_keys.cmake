# The release keys compiled into a launcher: PEM public keys ("PUBLIC KEY",
# a SubjectPublicKeyInfo) as `openssl ec -in release.key -pubout` writes
# them, for ECDSA over P-256 only.
#
# A P-256 key with a named curve and an uncompressed point has exactly one
# DER encoding of 91 bytes, so the check is a comparison, not a parser:
#   30 59                       SEQUENCE, 89 bytes
#     30 13                     SEQUENCE (AlgorithmIdentifier), 19 bytes
#       06 07 2a8648ce3d0201    OID 1.2.840.10045.2.1 (id-ecPublicKey)
#       06 08 2a8648ce3d030107  OID 1.2.840.10045.3.1.7 (prime256v1)
#     03 42 00                  BIT STRING, 66 bytes, no unused bits
#       04 <X: 32 bytes> <Y: 32 bytes>   the uncompressed point
# Anything else (another curve, RSA, a compressed point, a private key,
# explicit curve parameters) fails configure. CMake cannot hold bytes such
# as 00 in a string, so coreutils' base64 decodes the PEM body into a file,
# which CMake reads back as hex and hashes: the key id is the SHA-256 of
# those 91 bytes, as the release tool computes it.
set(PELMORADIN_P256_SPKI_PREFIX "3059301306072a8648ce3d020106082a8648ce3d030107034200")

# Reads the `;`-separated PEM files of `files` (relative paths from the
# source folder) and sets, in the caller:
#   <out_entries>: one C++ initializer per key, "{{id bytes}, {point bytes}},"
#   <out_ids>: the key ids, 64 lowercase hex digits each, as a list.
function(pelmoradin_release_keys setting files out_entries out_ids)
  set(_entries "")
  set(_ids "")
  set(_scratch ${CMAKE_BINARY_DIR}/release-keys/scratch)
  file(MAKE_DIRECTORY ${_scratch})
  foreach(_file IN LISTS files)
    get_filename_component(_path "${_file}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    set(_why "")
    if(NOT EXISTS "${_path}" OR IS_DIRECTORY "${_path}")
      set(_why "no such file")
    else()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_path}")
      file(READ "${_path}" _pem)
      string(REGEX MATCH "-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/=\r\n\t ]*)-----END PUBLIC KEY-----"
             _block "${_pem}")
      if(NOT _block)
        set(_why "no PEM \"PUBLIC KEY\" block (make it with: openssl ec -in release.key -pubout -out release.pub)")
      endif()
    endif()
    if(NOT _why)
      string(REGEX REPLACE "[\r\n\t ]" "" _body "${CMAKE_MATCH_1}")
      file(WRITE ${_scratch}/key.b64 "${_body}\n")
      file(REMOVE ${_scratch}/key.der)
      execute_process(COMMAND base64 -d INPUT_FILE ${_scratch}/key.b64 OUTPUT_FILE ${_scratch}/key.der
                      RESULT_VARIABLE _status ERROR_QUIET)
      if(NOT _status EQUAL 0)
        set(_why "its PEM body is not base64")
      else()
        file(READ ${_scratch}/key.der _hex HEX)
        string(TOLOWER "${_hex}" _hex)
        if(NOT _hex MATCHES "^${PELMORADIN_P256_SPKI_PREFIX}04[0-9a-f]+$")
          set(_why "not a P-256 public key with an uncompressed point (make one with: openssl ecparam -name prime256v1 -genkey -noout -out release.key; openssl ec -in release.key -pubout -out release.pub)")
        else()
          string(LENGTH "${_hex}" _length)
          if(NOT _length EQUAL 182)
            set(_why "not a P-256 public key: ${_length} hex digits instead of 182")
          endif()
        endif()
      endif()
    endif()
    if(_why)
      message(FATAL_ERROR "${setting}: ${_file}: ${_why}")
    endif()
    file(SHA256 ${_scratch}/key.der _id)
    if(_id IN_LIST _ids)
      message(FATAL_ERROR "${setting}: ${_file}: the same key twice (key id ${_id})")
    endif()
    list(APPEND _ids ${_id})
    string(SUBSTRING "${_hex}" 52 130 _point)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _idBytes "${_id}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _pointBytes "${_point}")
    string(APPEND _entries "    {{${_idBytes}},\n     {${_pointBytes}}},\n")
  endforeach()
  file(REMOVE_RECURSE ${_scratch})
  set(${out_entries} "${_entries}" PARENT_SCOPE)
  set(${out_ids} "${_ids}" PARENT_SCOPE)
endfunction()
