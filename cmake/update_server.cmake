# The rule for an update server origin, as CMake can state it: a lower-case
# https origin, "https://HOST" or "https://HOST:PORT", where HOST is
# dot-separated labels of a-z, 0-9 and inner hyphens or a bracketed IPv6
# address (0-9, a-f, ':' and '.'), and PORT is 1 to 65535 without a leading
# zero. It must accept exactly what url::CheckUpdateServerOrigin
# (src/core/url.h) accepts: pelmoradin-release refuses a --base-url by that
# function, and a release built for a server no launcher can be built with
# would reach no desktop. Both are tested with
# tests/core/update_server_origins.txt.
function(pelmoradin_update_server_ok value out_var)
  set(_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  set(_host "(${_label}(\\.${_label})*|\\[[0-9a-f.]*:[0-9a-f:.]*\\])")
  set(_ok FALSE)
  if(value MATCHES "^https://${_host}(:[1-9][0-9]?[0-9]?[0-9]?[0-9]?)?$")
    set(_ok TRUE)
    # The port (the regular expression bounds its digits, not its value).
    if(value MATCHES ":([0-9]+)$" AND CMAKE_MATCH_1 GREATER 65535)
      set(_ok FALSE)
    endif()
  endif()
  set(${out_var} ${_ok} PARENT_SCOPE)
endfunction()
