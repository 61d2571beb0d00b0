# Turns FILES (paths under BASE_DIR) into a C++ source defining
#   const std::vector<EmbeddedFile>& <SYMBOL>();
# with each file's path relative to BASE_DIR and its bytes unchanged.
set(body "// Generated at build time; do not edit.\n#include \"platform/embedded_files.h\"\n\nnamespace {\n")
set(entries "")
set(index 0)
foreach(file ${FILES})
  file(RELATIVE_PATH rel ${BASE_DIR} ${file})
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char data${index}[] = {${bytes} 0};\n")
  string(APPEND entries "      {\"${rel}\", std::string_view(data${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedFile>& ${SYMBOL}() {\n  static const std::vector<EmbeddedFile> files = {\n${entries}  };\n  return files;\n}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
