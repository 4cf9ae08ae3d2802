/* Rows of the dispatcher table: processes. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
