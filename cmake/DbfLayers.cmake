# The layers of the library, lowest first, and the programs above them. A
# layer may include the headers of the layers before it in DBF_LAYERS and its
# own; a program may include every layer and the folders named in its
# DBF_USES_<program>. Read by the root CMakeLists.txt (one target per layer,
# linked to the layers below it) and by CheckLayers.cmake (the layers test).
set(DBF_LAYERS platform dbf value memo family scan report cpp)
set(DBF_PROGRAMS demo examples cli sqlite python)
# dbfio is built on the command's code.
set(DBF_USES_python cli)
