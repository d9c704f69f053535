# Copies the extra files of a guest disc into its folder (FILES may be empty).
foreach(f ${FILES})
  file(COPY "${f}" DESTINATION "${DEST}")
endforeach()
