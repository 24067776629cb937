# The COM event sinks speak Lync's OCOM interfaces.
target_link_libraries(LyncBridge_objects PUBLIC lync_ocom)
