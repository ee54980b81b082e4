# cmake -DFILE=PATH -P private_file.cmake: makes PATH readable and writable by its owner only.
file(CHMOD "${FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
