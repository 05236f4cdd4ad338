// Authenticode signatures on what the tool publishes (pelmoradin.exe, the
// desktop package), made and checked with Debian's osslsigncode, so that a
// managed desktop's policy (AppLocker, WDAC, SmartScreen) can tell our
// launcher and package from anything else.
#pragma once

#include <string>

#include "core/error.h"

namespace pelmoradin::release {

// Signs `in` into a new file `out` (SHA-256) with a code-signing
// certificate: one PEM file holding the certificate, the certificates of
// its chain and its private key, unencrypted (--signing-cert).
Error AuthenticodeSign(const std::string& signingCert, const std::string& in, const std::string& out);

// What a file's Authenticode signature is.
enum class AuthenticodeState { Unsigned, Verified };

// Checks the signature of a PE file: Unsigned when it carries none (no
// certificate table, or not a PE file at all); an error ("Authenticode signature does not verify: ...") when it
// carries one that does not match its bytes or does not chain to a trusted
// CA: `caFile` (PEM) when given, else the system's CAs.
Result<AuthenticodeState> AuthenticodeVerify(const std::string& path, const std::string& caFile);

}  // namespace pelmoradin::release
