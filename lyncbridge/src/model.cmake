# The handler, the dispatcher and the Lync model start their threads through
# the client utilities' thread helper.
target_link_libraries(LyncBridge_objects PUBLIC torvicoreutils)
