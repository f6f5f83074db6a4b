# Run by CPack once the zip is made (in its staging directory, before the
# copy into the package directory): SHA256SUMS in the package directory, in
# the form that sha256sum -c reads.
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${package} digest)
  get_filename_component(name ${package} NAME)
  string(APPEND sums "${digest}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
