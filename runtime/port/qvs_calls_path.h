/* Rows of the dispatcher table: the current directory. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
