/* placeholder */ int dbfio_arrow_consume(void) { return 0; }
