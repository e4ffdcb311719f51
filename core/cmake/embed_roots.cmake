# Writes the public root certificates of the given PEM bundle into a C++
# source file. Usage: cmake -DIN=bundle.crt -DOUT=roots.cpp -P embed_roots.cmake
file(READ "${IN}" pem)
string(FIND "${pem}" "BEGIN CERTIFICATE" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${IN} holds no certificate")
endif()
# A raw string literal cannot hold its own delimiter; PEM text never does.
file(WRITE "${OUT}.tmp" "// Generated from ${IN} at build time; do not edit.\n#include \"conn/tls/settings.hpp\"\n\nnamespace ferrows::conn {\nnamespace {\nconstexpr char kRoots[] = R\"ferrows_pem(${pem})ferrows_pem\";\n}  // namespace\n\nstd::string_view public_roots_pem() { return {kRoots, sizeof(kRoots) - 1}; }\n\n}  // namespace ferrows::conn\n")
file(RENAME "${OUT}.tmp" "${OUT}")
