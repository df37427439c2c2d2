# The image tests pack with the build directory's packer and its prebuilt stub.
add_dependencies(stage1_image_test servinst-mkimage)
add_dependencies(stage1_runtime_test servinst-mkimage stub image)
add_dependencies(stage1_hostile_test servinst-mkimage stub)
