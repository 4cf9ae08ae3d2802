/* Rows of the dispatcher table: sockets and message gathering. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
