# Run at build time once treebake has packed:
#   cmake -DARCHIVE=file -DTEMPLATE=file -DACCESSOR=file -P treebakeDigest.cmake
# Writes the accessor from its template with the archive's SHA-256; the file is left as
# it was, and so is not compiled again, unless that changes its text.
file(SHA256 "${ARCHIVE}" digest)
configure_file("${TEMPLATE}" "${ACCESSOR}" @ONLY)
