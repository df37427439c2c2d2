# The table is checked against the helpers this build makes.
add_dependencies(image_archive_types_test bunzip unzstd)
