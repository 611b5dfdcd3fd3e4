# Writes the file IN as a byte array kStatusPage (and its size) into the C++ file OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated at build time from web/status.html; do not edit.\nnamespace server {\n"
     "extern const unsigned char kStatusPage[];\nextern const unsigned long kStatusPageSize;\n"
     "const unsigned char kStatusPage[] = {\n${bytes}0};\nconst unsigned long kStatusPageSize = ${size};\n}  // namespace server\n")
