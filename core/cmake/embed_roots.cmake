# Writes the public root certificates into a C++ source file: every *.crt file
# of DIR (one PEM certificate each), in name order. DIR is the public set
# alone (Debian keeps it in /usr/share/ca-certificates/mozilla); the system's
# combined bundle also holds whatever an administrator added and is never read.
# Usage: cmake -DDIR=<dir> -DOUT=roots.cpp -P embed_roots.cmake
file(GLOB certs LIST_DIRECTORIES false "${DIR}/*.crt")
list(SORT certs COMPARE STRING CASE SENSITIVE)
set(pem "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" one)
  string(FIND "${one}" "BEGIN CERTIFICATE" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${cert} holds no certificate")
  endif()
  string(APPEND pem "${one}")
  if(NOT pem MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
endforeach()
if(pem STREQUAL "")
  message(FATAL_ERROR "${DIR} holds no certificate")
endif()
# A raw string literal cannot hold its own delimiter; PEM text never does.
file(WRITE "${OUT}.tmp" "// Generated from ${DIR}/*.crt at build time; do not edit.\n#include \"conn/tls/settings.hpp\"\n\nnamespace ferrows::conn {\nnamespace {\nconstexpr char kRoots[] = R\"ferrows_pem(${pem})ferrows_pem\";\n}  // namespace\n\nstd::string_view public_roots_pem() { return {kRoots, sizeof(kRoots) - 1}; }\n\n}  // namespace ferrows::conn\n")
file(RENAME "${OUT}.tmp" "${OUT}")
