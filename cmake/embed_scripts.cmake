# cmake -DOUT=<file.cpp> -DBRIDGE=<bridge.js> -P embed_scripts.cmake
# Writes the shell's page scripts as string constants of namespace `scripts`.
file(READ ${BRIDGE} bridge)
string(FIND "${bridge}" ")vantrel_js\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${BRIDGE} holds the raw string's delimiter")
endif()
file(WRITE ${OUT}.tmp "#include \"desktop/scripts.hpp\"\n\nnamespace scripts {\n\n"
  "constexpr const char kBridgeText[] = R\"vantrel_js(${bridge})vantrel_js\";\n"
  "const std::string_view kBridge = kBridgeText;\n\n}  // namespace scripts\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
